#pragma once
// The identity channel the program runs under: the maker's own channel or the "360" one.

#include <cstdint>
#include <memory>
#include <string>

struct ChannelInfo {
  int32_t is_own = 0;  // 1 the maker's own channel, 0 the "360" channel
  std::string start_param;
};

namespace sdk_channel {

class ZuppChannelInterface {
 public:
  virtual ~ZuppChannelInterface() = default;
  virtual ChannelInfo channelInfo() const = 0;
  virtual std::string channelName() const = 0;

  // A new channel for a registered key ("Pelkrow", "360"); empty for any other key.
  static std::shared_ptr<ZuppChannelInterface> createInterfaceFromId(const std::string& key);
};

struct PelkrowZuppChannel {
  static constexpr int32_t kIsOwn = 1;
  static constexpr const char* kName = "Pelkrow";
};
struct Three60ZuppChannel {
  static constexpr int32_t kIsOwn = 0;
  static constexpr const char* kName = "360";
};

template <typename Tag>
class ZuppChannelInterfaceImpl final : public ZuppChannelInterface {
 public:
  ChannelInfo channelInfo() const override { return ChannelInfo{Tag::kIsOwn, std::string()}; }
  std::string channelName() const override { return Tag::kName; }
};

}  // namespace sdk_channel

// The process-wide channel; never null.
sdk_channel::ZuppChannelInterface* GetSdkChannel();

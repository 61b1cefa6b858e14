/*
 * Maps channel keys to factories that make ZuppChannelInterfaceImpl objects, and keeps one
 * process-wide channel made from the "Pelkrow" key.
 */
#include "probe/identity/sdk_channel.h"

#include <functional>
#include <mutex>
#include <unordered_map>

namespace sdk_channel {

std::shared_ptr<ZuppChannelInterface> ZuppChannelInterface::createInterfaceFromId(const std::string& key) {
  using Factory = std::function<std::shared_ptr<ZuppChannelInterface>()>;
  static const std::unordered_map<std::string, Factory> registry = {
      {"Pelkrow", [] { return std::make_shared<ZuppChannelInterfaceImpl<PelkrowZuppChannel>>(); }},
      {"360", [] { return std::make_shared<ZuppChannelInterfaceImpl<Three60ZuppChannel>>(); }},
  };
  const auto found = registry.find(key);
  // Each lookup makes a new object; an unknown key gives nullptr.
  return found == registry.end() ? nullptr : found->second();
}

}  // namespace sdk_channel

sdk_channel::ZuppChannelInterface* GetSdkChannel() {
  // Built once, on the first call. The static shared_ptr keeps the channel alive for the process,
  // so the raw pointer returned stays valid.
  static const std::shared_ptr<sdk_channel::ZuppChannelInterface> channel = [] {
    auto made = sdk_channel::ZuppChannelInterface::createInterfaceFromId("Pelkrow");
    if (!made) made = std::make_shared<sdk_channel::ZuppChannelInterfaceImpl<sdk_channel::PelkrowZuppChannel>>();
    return made;
  }();
  return channel.get();
}

#pragma once
// The two identity values that reports and server requests carry: the identity library's id
// (given out only on the maker's own channel) and the Zupp id, the telemetry device id.

#include <functional>
#include <mutex>
#include <string>

#include "probe/identity/sdk_channel.h"
#include "probe/identity/vesko_library.h"

namespace vesko_zupp {

class VeskoZupp {
 public:
  // The process-wide module: the process-wide library, this module's folder first and the
  // executable's folder second, and the telemetry device id.
  static VeskoZupp& Instance();

  // Tests give their own library, folders, channel and device id.
  VeskoZupp(VeskoLibrary& library, std::wstring first_folder, std::wstring second_folder,
            std::function<sdk_channel::ZuppChannelInterface*()> channel, std::function<std::string()> device_id);

  bool isZupp();
  bool InitVesko();
  std::string GetVeskoIdCached();
  std::string GetVeskoId();
  std::string GetZuppId();

 private:
  VeskoLibrary& library_;
  std::wstring first_folder_;
  std::wstring second_folder_;
  std::function<sdk_channel::ZuppChannelInterface*()> channel_;
  std::function<std::string()> device_id_;
  std::once_flag zupp_once_;
  bool is_zupp_ = false;
  std::mutex init_mutex_;
  bool ready_ = false;
  std::mutex cache_mutex_;
  std::string cached_;
};

}  // namespace vesko_zupp

using vesko_zupp::VeskoZupp;

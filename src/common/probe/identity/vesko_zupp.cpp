/*
 * Gives out two identity values: the library id, read once and cached, and the device id from the
 * injected callback. isZupp asks the channel once per object and keeps whether it is not the own
 * channel. GetVeskoId returns empty for a Zupp process; otherwise it starts the library under one
 * mutex and reads the id under another.
 */
#include "probe/identity/vesko_zupp.h"

#include <windows.h>

#include <optional>

#include "base/process.h"
#include "base/report_port.h"
#include "base/system_helpers.h"
#include "log/logger.h"

namespace vesko_zupp {

VeskoZupp& VeskoZupp::Instance() {
  static VeskoZupp module(VeskoLibrary::Instance(), GetCurrentModuleDir(), std::wstring(), &GetSdkChannel,
                          [] { return report_port::DeviceId(); });
  return module;
}

VeskoZupp::VeskoZupp(VeskoLibrary& library, std::wstring first_folder, std::wstring second_folder,
                     std::function<sdk_channel::ZuppChannelInterface*()> channel,
                     std::function<std::string()> device_id)
    : library_(library),
      first_folder_(std::move(first_folder)),
      second_folder_(std::move(second_folder)),
      channel_(std::move(channel)),
      device_id_(std::move(device_id)) {}

bool VeskoZupp::isZupp() {
  std::optional<ChannelInfo> first;
  std::call_once(zupp_once_, [this, &first] {
    first = channel_()->channelInfo();
    // An is_own of exactly 1 is the own channel; any other value, 0 included, makes the process
    // Zupp.
    is_zupp_ = first->is_own != 1;
  });
  // Here, not in the lambda: the log names the function a line was written in.
  if (first) {
    LOG("[{}]process \"{}\" isZupp: {}, sdk_channel: {}", ::GetCurrentThreadId(), WideToUtf8(GetExePath()), is_zupp_,
        first->is_own);
  }
  return is_zupp_;
}

bool VeskoZupp::InitVesko() {
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (ready_) return true;
  // The first folder is tried with the device id as GUID, then the second folder with no
  // parameters; after two failures ready_ stays false, so the next call tries both again.
  ready_ = library_.InitVeskoLibrary({{"GUID", device_id_()}}, 1, first_folder_.c_str()) == kVeskoOk;
  if (!ready_) ready_ = library_.InitVeskoLibrary({}, 0, second_folder_.c_str()) == kVeskoOk;
  return ready_;
}

std::string VeskoZupp::GetVeskoIdCached() {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  // An empty id from the library is not kept, so each later call reads again.
  if (!cached_.empty()) return cached_;
  // The only place both mutexes are held, cache_mutex_ before init_mutex_.
  if (!InitVesko()) return std::string();
  const auto buffer = library_.ReadVeskoId();
  cached_ = std::string(buffer.data());
  return cached_;
}

std::string VeskoZupp::GetVeskoId() { return isZupp() ? std::string() : GetVeskoIdCached(); }

std::string VeskoZupp::GetZuppId() { return device_id_(); }

}  // namespace vesko_zupp

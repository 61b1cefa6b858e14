#pragma once
// The telemetry library's public face, exported from CorvaneInstaller.exe so that another
// program can load the executable and report through it. Static members only: the state is
// process-wide. Configure once (InitSDK, then the common parameters and getters), then
// Report from any thread; UninitSDK stops the transport.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/seam.h"
#include "report/tavrix_config.h"

class __declspec(dllexport) TavrixClient {
 public:
  using Params = std::map<std::string, std::string>;
  using Getters = std::map<std::string, std::function<std::string()>>;

  static void InitSDK(const TavrixConfig& config);
  static void UninitSDK();
  static void set_common_params(const Params& params);
  static void set_common_param_getters(const Getters& getters);
  static void Report(const std::string& event_code, const Params& params, Tavrix::RequestPriority priority);
  static const TavrixConfig& config();
  static const Params& common_params();
  static const Getters& common_param_getters();
  static const std::string& TavrixDeviceId();

 protected:
  // The event map of one report: caller parameters < common parameters < the SDK's own keys
  // < the getters' values.
  static Params PrepareParams(const std::string& event_code, const Params& params, int64_t event_time);
};

namespace tavrix {

class TavrixRequest;
struct RequestContext;

// Builds a request (and its frame) with the stored configuration.
std::shared_ptr<TavrixRequest> MakeTavrixRequest(const std::string& event_code, std::map<std::string, std::string> event_map);
// Adjusts every request's context (collector address, session keys); tests point it at the
// loopback collector.
base::Seam<std::function<void(RequestContext&)>>& RequestContextSeam();
// Reports held because they came before InitSDK.
size_t EarlyReportCount();

}  // namespace tavrix

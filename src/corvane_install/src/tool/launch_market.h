#pragma once
// The hand-off to the store: the "corvane://" URLs the installer composes and their delivery,
// over IPC to a running store or by starting the store with the URL on its command line.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class GConfig;

// The three environment-check bits of the configuration's flags word.
struct EnvCheckFlags {
  bool is_show_progress = false;    // flags bit value 4
  bool is_relate_engine = false;    // flags bit value 2
  bool is_request_envtest = false;  // flags bit value 1

  static EnvCheckFlags FromFlags(uint32_t flags);
  bool operator==(const EnvCheckFlags&) const = default;
};

// Read once per configuration (the program has one), safe from any thread.
EnvCheckFlags GetEnvCheckFlags();
// {"is_relate_engine","is_request_envtest","is_show_progress"} as booleans.
nlohmann::json MakeUiStateJson(bool is_show_progress, bool is_relate_engine, bool is_request_envtest);
nlohmann::json MakeUiStateJson(const EnvCheckFlags& flags);

// The install source's "extra_info" member, or null.
nlohmann::json GetExtraInfo(const std::string& install_source);
// The flags merged with the install source's "report_info" object, as compact JSON.
std::string GetReportInfo(const std::string& install_source, const EnvCheckFlags& flags);
std::string GetReportInfo();
// The string member "apk_channel" of an extra-info object when it is a plain channel name;
// otherwise empty.
std::string GetApkChannel(const nlohmann::json& extra);
nlohmann::json MakeInstallerSourceValue();

// The URLs, built from a configuration without delivering them. Empty when the configured app
// id is not one the program accepts.
std::string BuildInstallAppUrl(const GConfig& config, const EnvCheckFlags& flags, bool show_env_check,
                               bool is_new_install);
std::string BuildLaunchAppUrl(const GConfig& config, const EnvCheckFlags& flags, bool is_new_install);
std::string BuildWindowActiveUrl(const GConfig& config, const EnvCheckFlags& flags);
// "corvane://client/openDeviceCheck?..." for the completion's device check.
std::string BuildDeviceCheckUrl(const GConfig& config, const EnvCheckFlags& flags);

// True when the store is absent or its main version is 3.0.91.0 or later (it has the device
// check).
bool IsVersionAtLeast3091();

// Delivers any URL; true when a running store took it or the store was started.
bool LaunchMarketEx(const std::string& url, bool silent);
// Builds "corvane://app/callAppAutoAdaptiveEnv?..." into `url` and delivers it.
bool LaunchMarketWithApp(std::string& url);
// Builds "corvane://client/windowActive?..." into `url` and delivers it.
bool LaunchMarket(std::string& url);
// "corvane://app/installAndNoticeDownloader?..." for the configured app.
bool LaunchMarketInstallApp(bool show_env_check);
// In SDK mode the caller's pseudo-protocol (and the protocol-sent mark); else the above.
bool LaunchMarketInstallAppOrLaunchApp(bool show_env_check);

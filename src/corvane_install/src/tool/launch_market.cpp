#include "tool/launch_market.h"

#include <windows.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/bounded_json.h"
#include "base/desktop_start.h"
#include "base/process.h"
#include "base/system_helpers.h"
#include "global_config.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_send.h"
#include "log/logger.h"
#include "base/text_helpers.h"
#include "product/installed_state.h"
#include "product/multi_inst.h"
#include "tool/store_product.h"

using nlohmann::json;

namespace {

// A value that came from outside (the install source, a parameter message) is put into a URL
// only when it is a plain name, and even then encoded: the store parses these URLs.
bool IsPlainName(const std::string& value) { return IsAcceptableAppId(value); }

json ParseInstallSource(const std::string& install_source) {
  // Empty text gives null without parsing, and a parse error gives null too, so callers see either
  // the parsed value or null.
  if (install_source.empty()) return nullptr;
  try {
    return base::ParseBoundedJson(install_source);
  } catch (const json::exception& e) {
    LOG("json parse fail, message: {}", e.what());
    return nullptr;
  }
}

// The extra-info object with "source" and, when given, "show_env_check" added. A value that is
// not an object is kept as it is, without either member.
json ExtraInfoFor(const std::string& install_source, const bool* show_env_check) {
  // The install source is parsed afresh on each call. When extra_info is absent, the null becomes
  // an object holding only the added members; any other non-object throws at the first insert,
  // which is logged.
  json extra = GetExtraInfo(install_source);
  try {
    extra["source"] = MakeInstallerSourceValue();
    if (show_env_check) extra["show_env_check"] = *show_env_check;
  } catch (const json::exception& e) {
    LOG("json insert fail, message: {}", e.what());
  }
  return extra;
}

// The app id to hand over; nothing when the configured one is not a plain package name.
std::optional<std::string> CheckedAppId(const std::string& app_id) {
  if (!IsPlainName(app_id)) {
    // Only the length of the refused id is logged, not its text.
    LOG("app id refused for the hand-off: {}", app_id.size());
    return std::nullopt;
  }
  return app_id;
}

// Any pullup type other than 1, with 1 when unset, asks for silent delivery.
bool SilentDelivery(const GConfig& config) { return config.config.pullup_type.value_or(1) != 1; }

}  // namespace

EnvCheckFlags EnvCheckFlags::FromFlags(uint32_t flags) {
  EnvCheckFlags f;
  f.is_show_progress = (flags & kFlagShowAppInstall) != 0;
  f.is_relate_engine = (flags & kFlagTargetIsEngine) != 0;
  f.is_request_envtest = (flags & kFlagCheckEnvironment) != 0;
  return f;
}

EnvCheckFlags GetEnvCheckFlags() {
  GConfig& config = GetGConfig();
  // Copied on the first call and reused for the rest of the run, so later changes to config.flags
  // do not reach what this returns.
  std::call_once(config.env_check_flags_once, [&] { config.env_check_flags = config.flags; });
  return EnvCheckFlags::FromFlags(config.env_check_flags);
}

json MakeUiStateJson(bool is_show_progress, bool is_relate_engine, bool is_request_envtest) {
  json value = json::object();
  value["is_show_progress"] = is_show_progress;
  value["is_relate_engine"] = is_relate_engine;
  value["is_request_envtest"] = is_request_envtest;
  return value;
}

json MakeUiStateJson(const EnvCheckFlags& flags) {
  return MakeUiStateJson(flags.is_show_progress, flags.is_relate_engine, flags.is_request_envtest);
}

json GetExtraInfo(const std::string& install_source) {
  const json source = ParseInstallSource(install_source);
  // A source that is not an object, or has no extra_info, gives null; extra_info is returned as
  // stored, whatever its type.
  if (!source.is_object()) return nullptr;
  const auto it = source.find("extra_info");
  return it == source.end() ? json(nullptr) : *it;
}

std::string GetReportInfo(const std::string& install_source, const EnvCheckFlags& flags) {
  json value = MakeUiStateJson(flags);
  const json source = ParseInstallSource(install_source);
  // report_info is merged on top of the three UI flags. The merge works on a copy, so if it
  // throws, the unmerged flags are sent.
  if (source.is_object() && source.contains("report_info")) {
    json merged = value;
    try {
      MergeInstallJson(merged, source["report_info"]);
      value = std::move(merged);
    } catch (const json::exception& e) {
      LOG("json parse fail, message: {}", e.what());
    }
  }
  return value.dump();
}

std::string GetReportInfo() { return GetReportInfo(GetGConfig().install_source, GetEnvCheckFlags()); }

std::string GetApkChannel(const json& extra) {
  if (!extra.is_object()) return {};
  const auto it = extra.find("apk_channel");
  if (it == extra.end()) return {};
  // A non-string or non-plain channel gives an empty string, which becomes an empty apk_channel
  // parameter.
  if (!it->is_string()) {
    LOG("json parse fail, message: {}", "apk_channel is not a string");
    return {};
  }
  const std::string channel = it->get<std::string>();
  if (!IsPlainName(channel)) {
    LOG("apk channel refused for the hand-off: {}", channel.size());
    return {};
  }
  return channel;
}

json MakeInstallerSourceValue() { return "installer"; }

std::string BuildInstallAppUrl(const GConfig& config, const EnvCheckFlags& flags, bool show_env_check,
                               bool is_new_install) {
  const GConfig::AppIdentity app = config.GetAppIdentity();
  const auto app_id = CheckedAppId(app.app_id);
  // A refused app id gives an empty URL, which the launch functions treat as failure.
  if (!app_id) return {};
  // show_env_check is passed by address, so the install URL always carries it; the launch URL
  // passes nullptr and leaves it out.
  const json extra = ExtraInfoFor(config.install_source, &show_env_check);
  // Numbers and flags go in unencoded and each text value is encoded; is_new_install is formatted
  // as true or false.
  return fmt::format(
      "corvane://app/installAndNoticeDownloader?cvn_downloader_channel_id={}&pkgname={}&game_type={}&apk_channel={}"
      "&silent=1&client_type={}&extra_info={}&report_info={}&is_new_install={}",
      config.config.channel_id.value_or(2000), UrlEncode(*app_id), app.app_type,
      UrlEncode(GetApkChannel(extra)), config.config.client_type.value_or(-1), UrlEncode(extra.dump()),
      UrlEncode(MakeUiStateJson(flags).dump()), is_new_install);
}

std::string BuildLaunchAppUrl(const GConfig& config, const EnvCheckFlags& flags, bool is_new_install) {
  const GConfig::AppIdentity app = config.GetAppIdentity();
  const auto app_id = CheckedAppId(app.app_id);
  if (!app_id) return {};
  const int32_t pullup = config.config.pullup_type.value_or(1);
  // Silent when the pullup type is 2 or the flags ask for the engine or for showing the app
  // install; e.g. pullup 1 with neither flag gives 0. The configuration's live flags are read
  // here, not the once-taken copy.
  const int silent = (pullup == 2 || (config.flags & (kFlagTargetIsEngine | kFlagShowAppInstall))) ? 1 : 0;
  const json extra = ExtraInfoFor(config.install_source, nullptr);
  return fmt::format(
      "corvane://app/callAppAutoAdaptiveEnv?cvn_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}"
      "&report_info={}&silent={}&app_pullup_type={}&client_type={}&window_config={}&is_new_install={}",
      config.config.channel_id.value_or(2000), UrlEncode(*app_id), app.app_type,
      UrlEncode(extra.dump()), UrlEncode(GetReportInfo(config.install_source, flags)), silent,
      config.config.app_pullup_type.value_or(2), config.config.client_type.value_or(-1),
      UrlEncode(config.window_config), is_new_install);
}

std::string BuildWindowActiveUrl(const GConfig& config, const EnvCheckFlags& flags) {
  // Pullup 1 gives silent=0 and tray=1, pullup 3 gives silent=1 and tray=0, and any other value
  // gives 1 and 1.
  const int32_t pullup = config.config.pullup_type.value_or(1);
  return fmt::format(
      "corvane://client/windowActive?cvn_downloader_channel_id={}&report_info={}&silent={}&client_type={}&tray={}",
      config.config.channel_id.value_or(2000), UrlEncode(GetReportInfo(config.install_source, flags)),
      pullup == 1 ? 0 : 1, config.config.client_type.value_or(-1), pullup == 3 ? 0 : 1);
}

std::string BuildDeviceCheckUrl(const GConfig& config, const EnvCheckFlags& flags) {
  // A refused app id leaves pkgname empty instead of dropping the URL.
  const std::string app_id = CheckedAppId(config.GetAppIdentity().app_id).value_or("");
  return fmt::format("corvane://client/openDeviceCheck?isSdk={}&source={}&pkgname={}&silent={}&report_info={}", 0,
                     "installer", UrlEncode(app_id), 1, UrlEncode(MakeUiStateJson(flags).dump()));
}

bool IsVersionAtLeast3091() {
  if (!IsCvnInstalled()) return true;
  return CompareVersion(MultiInst::GetInstance().GetMainVersion(), L"3.0.91.0") >= 0;
}

bool LaunchMarketEx(const std::string& url, bool silent) {
  LOG("LaunchMarketEx:{}", url);
  const store_product::Locations where = store_product::g_locations.Get();
  // Either seam may be unset: an unset store_running skips IPC, and an unset store_dir leaves the
  // folder empty, which ends in ERROR_PATH_NOT_FOUND.
  if (where.store_running && where.store_running()) {
    auto packet = std::make_shared<ipc::IpcPacket>(ipc::MakeIpcPacket(
        ipc::ClientType::kAppStore, store_product::kPseudoProtocolMessage, json{{"content", url}}, true));
    // A failed send falls through to starting the executable with the same URL.
    if (ipc::SendPacket(packet, true)) return true;
    LOG("ipc pseudo protocol fail, protocol_string: {}", url);
  }
  const std::wstring folder = where.store_dir ? where.store_dir() : std::wstring();
  DWORD error = ERROR_PATH_NOT_FOUND;
  if (!folder.empty()) {
    // As the desktop's user: an elevated store would run, and load, as administrator.
    error = StartAsDesktopUser(folder + L"\\" + store_product::kStoreExe, store_product::StoreCommandLine(url, silent),
                               folder, SW_SHOWNORMAL);
  }
  // Any non-zero start error, including the path-not-found default for an empty folder, gives
  // false.
  if (error != 0) {
    LOG("execute store fail, error_code: {}, protocol_string: {}", error, url);
    return false;
  }
  return true;
}

bool LaunchMarketWithApp(std::string& url) {
  const GConfig& config = GetGConfig();
  // The out-parameter is filled before the launch, so the caller sees the URL whatever the
  // outcome; it is empty when the app id was refused.
  url = BuildLaunchAppUrl(config, GetEnvCheckFlags(), !IsCvnInstalled());
  if (url.empty()) return false;
  return LaunchMarketEx(url, SilentDelivery(config));
}

bool LaunchMarket(std::string& url) {
  const GConfig& config = GetGConfig();
  // As above, the URL reaches the caller whether or not the launch succeeds.
  url = BuildWindowActiveUrl(config, GetEnvCheckFlags());
  LOG("LaunchMarket:{}", url);
  return LaunchMarketEx(url, SilentDelivery(config));
}

bool LaunchMarketInstallApp(bool show_env_check) {
  const GConfig& config = GetGConfig();
  const std::string url = BuildInstallAppUrl(config, GetEnvCheckFlags(), show_env_check, !IsCvnInstalled());
  if (url.empty()) return false;
  LOG("send install app protocol {}", url);
  return LaunchMarketEx(url, SilentDelivery(config));
}

bool LaunchMarketInstallAppOrLaunchApp(bool show_env_check) {
  GConfig& config = GetGConfig();
  // Only install_by_sdk equal to 1 takes the caller's own URL; any other value builds the install
  // URL.
  if (config.install_by_sdk != 1) return LaunchMarketInstallApp(show_env_check);
  const std::string url = config.config.client_pseudo_protocol.value_or("");
  // The caller's URL reaches a command line: only a "corvane://" URL of plain characters goes.
  if (url.empty() || !IsAcceptablePseudoProtocol(url)) {
    LOG("client pseudo protocol refused: {}", url.size());
    return false;
  }
  // Set before the launch, so it stays true even when the launch fails.
  config.protocol_sent = true;
  return LaunchMarketEx(url, SilentDelivery(config));
}

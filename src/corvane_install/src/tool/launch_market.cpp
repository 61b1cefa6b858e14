#include "tool/launch_market.h"

#include <windows.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/command_line.h"
#include "base/process.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "global_config.h"
#include "integration/store_programs.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_send.h"
#include "log/logger.h"
#include "product/installed_state.h"
#include "product/multi_inst.h"

using nlohmann::json;

namespace {

constexpr int32_t kStoreContentMessage = 10003;
constexpr int32_t kStoreFrom = 1002;

json EnvCheckFlags() {
  const uint32_t flags = GetGConfig().flags;
  json value = json::object();
  value["is_relate_engine"] = (flags & kFlagTargetIsEngine) != 0;
  value["is_request_envtest"] = (flags & kFlagCheckEnvironment) != 0;
  value["is_show_progress"] = (flags & kFlagShowAppInstall) != 0;
  return value;
}

json InstallSource() {
  const std::string& text = GetGConfig().install_source;
  if (text.empty()) return nullptr;
  try {
    json value = json::parse(text);
    return value.is_object() ? value : json(nullptr);
  } catch (const json::exception& e) {
    LOG("json parse fail, message: {}", e.what());
    return nullptr;
  }
}

json ExtraInfoWithSource() {
  json source = InstallSource();
  json extra = source.is_object() && source.contains("extra_info") ? source["extra_info"] : json(nullptr);
  if (extra.is_null()) extra = json::object();
  if (!extra.is_object()) {
    LOG("json insert fail, message: {}", "extra_info is not an object");
    return extra;
  }
  extra["source"] = "installer";
  return extra;
}

std::string ApkChannel(const json& extra) {
  if (!extra.is_object() || !extra.contains("apk_channel")) return {};
  if (!extra["apk_channel"].is_string()) {
    LOG("json parse fail, message: {}", "apk_channel is not a string");
    return {};
  }
  return extra["apk_channel"].get<std::string>();
}

bool DeliverOnPlatform(const std::string& url, bool silent) {
  if (FindProcessIdByName(store_programs::kStoreExe) != 0) {
    auto packet = std::make_shared<ipc::IpcPacket>(
        ipc::MakeIpcPacket(ipc::ClientType::kAppStore, kStoreContentMessage, json{{"content", url}}, true));
    if (ipc::SendPacket(packet, true)) return true;
    LOG("ipc pseudo protocol fail, protocol_string: {}", url);
  }
  std::map<std::string, std::string> options{{"from", std::to_string(kStoreFrom)}, {"pseudo-protocol", url}};
  if (silent) options["silent"] = "";
  const std::wstring folder = MultiInst::GetInstance().GetComponentVersionDir(1, false);
  const DWORD error = ShellExecuteOpen(folder + L"\\" + store_programs::kStoreExe, BuildCommandLine(options), nullptr,
                                       false, folder, SW_SHOWNORMAL, 0);
  if (error != 0) {
    LOG("execute store fail, error_code: {}, protocol_string: {}", error, url);
    return false;
  }
  return true;
}

}  // namespace

base::Seam<MarketDelivery> g_market_delivery{MarketDelivery(&DeliverOnPlatform)};

std::string GetReportInfo() {
  json value = EnvCheckFlags();
  json source = InstallSource();
  try {
    if (source.is_object() && source.contains("report_info")) value.merge_patch(source["report_info"]);
  } catch (const json::exception& e) {
    LOG("json parse fail, message: {}", e.what());
  }
  return value.is_object() ? value.dump() : EnvCheckFlags().dump();
}

bool LaunchMarketEx(const std::string& url, bool silent) {
  LOG("LaunchMarketEx:{}", url);
  return g_market_delivery.Get()(url, silent);
}

bool LaunchMarketWithApp(std::string& url) {
  const GConfig& config = GetGConfig();
  const int32_t pullup = config.config.pullup_type.value_or(1);
  const int silent = (pullup == 2 || (config.flags & (kFlagTargetIsEngine | kFlagShowAppInstall))) ? 1 : 0;
  const json extra = ExtraInfoWithSource();
  const int32_t app_pullup = config.config.app_pullup_type.value_or(2);
  url = fmt::format(
      "corvane://app/callAppAutoAdaptiveEnv?cvn_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}"
      "&report_info={}&silent={}&app_pullup_type={}&client_type={}&window_config={}&is_new_install={}",
      config.config.channel_id.value_or(2000), config.config.app_id.value_or(""), config.config.app_type.value_or(0),
      UrlEncode(extra.dump()), UrlEncode(GetReportInfo()), silent, app_pullup, config.config.client_type.value_or(-1),
      config.window_config, !IsCvnInstalled());
  return LaunchMarketEx(url, pullup != 1);
}

bool LaunchMarket(std::string& url) {
  const GConfig& config = GetGConfig();
  const int32_t pullup = config.config.pullup_type.value_or(1);
  url = fmt::format("corvane://client/windowActive?cvn_downloader_channel_id={}&report_info={}&silent={}&client_type={}&tray={}",
                    config.config.channel_id.value_or(2000), UrlEncode(GetReportInfo()), pullup == 1 ? 0 : 1,
                    config.config.client_type.value_or(-1), pullup == 3 ? 0 : 1);
  LOG("LaunchMarket:{}", url);
  return LaunchMarketEx(url, pullup != 1);
}

bool LaunchMarketInstallApp(bool show_env_check) {
  const GConfig& config = GetGConfig();
  json extra = ExtraInfoWithSource();
  if (extra.is_object()) extra["show_env_check"] = show_env_check;
  const std::string url = fmt::format(
      "corvane://app/installAndNoticeDownloader?cvn_downloader_channel_id={}&pkgname={}&game_type={}&apk_channel={}"
      "&silent=1&client_type={}&extra_info={}&report_info={}&is_new_install={}",
      config.config.channel_id.value_or(2000), config.config.app_id.value_or(""), config.config.app_type.value_or(0),
      ApkChannel(extra), config.config.client_type.value_or(-1), UrlEncode(extra.dump()),
      UrlEncode(EnvCheckFlags().dump()), !IsCvnInstalled());
  LOG("send install app protocol {}", url);
  return LaunchMarketEx(url, config.config.pullup_type.value_or(1) != 1);
}

bool LaunchMarketInstallAppOrLaunchApp(bool show_env_check) {
  const GConfig& config = GetGConfig();
  if (config.install_by_sdk != 1) return LaunchMarketInstallApp(show_env_check);
  const std::string url = config.config.client_pseudo_protocol.value_or("");
  return LaunchMarketEx(url, config.config.pullup_type.value_or(1) != 1);
}

#include "tool/self_update.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "base/bounded_json.h"
#include "base/admin_folder.h"
#include "base/command_line.h"
#include "base/digest.h"
#include "base/held_chain.h"
#include "base/named_mutex.h"
#include "base/no_follow_tree.h"
#include "base/process.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "base/user_rights.h"
#include "data/env_info.h"
#include "data/gateway_hosts.h"
#include "global_config.h"
#include "impl/install_impl.h"
#include "install_config.h"
#include "log/logger.h"
#include "portable/webclient/curl_client.h"
#include "portable/webclient/winhttp_client.h"
#include "product/folders.h"
#include "product/installed_state.h"
#include "tool/installer_report.h"
#include "tool/release_icon.h"

#include <sddl.h>

using nlohmann::json;

namespace self_update_seams {
base::Seam<ChildStarter> g_start_child{ChildStarter(&StartProcess)};
base::Seam<std::chrono::milliseconds> g_child_wait{std::chrono::milliseconds(5000)};
}  // namespace self_update_seams

base::Seam<SkinPictureReader>& SkinPictureSeam() {
  static base::Seam<SkinPictureReader> seam;
  return seam;
}

namespace {

constexpr char kPolicyPath[] = "/pc_cvn/pccvn_get_downloader_policy";
constexpr size_t kMaxSkinPicture = 8u * 1024 * 1024;

int32_t ReadNumber(const json& data, const char* key) {
  const json& value = data.at(key);
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) return static_cast<int32_t>(value.get<double>());
  if (value.is_number()) return value.get<int32_t>();
  throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

const std::string& InstallerVersion() {
  static const std::string version = GetModuleVersion();
  return version;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool IsMd5Text(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Opened for reading, sharing only reading: nobody can change, rename or delete the file
// while the handle lives. Links are not followed, so a planted link is refused.
base::ScopedHandle HoldFile(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return base::ScopedHandle();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(file);
    return base::ScopedHandle();
  }
  return base::ScopedHandle(file);
}

// The held file's digest, or empty when it cannot be held.
std::optional<LatestInstaller> HoldIfMatching(const std::wstring& target, const std::string& md5, bool log) {
  LatestInstaller installer{target, HoldFile(target), {}};
  if (!installer.held) return std::nullopt;
  // Read through the held handle: what is checked is what stays.
  const std::string actual = Lower(GetHandleMd5(installer.held.get()));
  if (actual == md5) {
    if (log) LOG("target install md5 check success");
    return installer;
  }
  LOG("target install md5 check failed {} {}", actual, md5);
  return std::nullopt;
}

// The skin's pictures for the child, into "img" below the held app folder.
void ReleaseDuiResource(base::HeldFolderChain& chain) {
  static const char* const kPictures[] = {"img/app_logo.png", "img/main_app_btn_normal.png",
                                          "img/main_app_btn_hover.png", "img/main_app_btn_disable.png"};
  const SkinPictureReader read = SkinPictureSeam().Get();
  if (!read) {
    LOG("get zip res handle failed");
    return;
  }
  if (const DWORD error = chain.Descend(L"img", true); error != ERROR_SUCCESS) {
    LOG("release resource failed: no picture folder, error {}", error);
    return;
  }
  for (const char* picture : kPictures) {
    const auto bytes = read(Utf8ToWide(picture), kMaxSkinPicture);
    if (!bytes) {
      LOG("could not find {} in zip res", picture);
      continue;
    }
    const std::wstring name = Utf8ToWide(std::string_view(picture).substr(4));
    const DWORD error =
        chain.WriteNewFile(name, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (error != 0) {
      LOG("release resource failed {}, error {}", picture, error);
      continue;
    }
    LOG("success release {} to {}", picture, WideToUtf8(chain.path() + L"\\" + name));
  }
}

}  // namespace

void ReleaseResourceForSelfUpdate() {
  const GConfig& config = GetGConfig();
  if (!HasTargetApp() || config.app_from_caller) return;
  const std::string app_id = config.GetAppIdentity().app_id;
  // The id names a folder.
  if (app_id == "." || app_id == ".." || !IsAcceptableAppId(app_id)) {
    LOG("release resource refused for app id {}", app_id.substr(0, 64));
    return;
  }
  // The pictures go to a folder under the user's temp that the elevated child reads by its
  // name, and are made there with the user's rights: what is made in the user's places belongs
  // to the user. Every level from the temp folder down is opened relative to the held level
  // above it and never through a link; whatever stands at the app's name goes (a link as a
  // link); the folder is then made afresh and filled through the held chain. Should anything
  // take the name in between, the creation fails and the child gets no pictures.
  base::UserRightsScope rights("self-update pictures");
  if (!rights.ok()) return;
  base::HeldFolderChain chain;
  if (const DWORD error = HoldTempFolder({L"installer_res"}, &chain, true); error != ERROR_SUCCESS) {
    LOG("release resource refused: picture folders not held, error {}", error);
    return;
  }
  const std::wstring name = Utf8ToWide(app_id);
  chain.RemoveTree(name);
  base::ScopedHandle held;
  if (const DWORD error = chain.CreateFolder(name, nullptr, &held); error != ERROR_SUCCESS) {
    LOG("release resource refused: folder not made afresh, error {}", error);
    return;
  }
  if (const DWORD error = chain.Descend(name, false); error != ERROR_SUCCESS) {
    LOG("release resource refused: folder not held, error {}", error);
    return;
  }
  std::string ico;
  ReleaseIconResource(ico);
  if (const DWORD error = chain.WriteNewFile(L"app.ico", ico); error != 0) {
    LOG("release icon failed. create file failed, error {}", error);
  }
  ReleaseDuiResource(chain);
}

namespace {

void GiveStatus(InstallImpl& engine, InstallPhase code) {
  if (auto notify = engine.notify()) notify->OnInstallStatus(InstallStatus{code});
}

}  // namespace

void InstallerUpdateInfoFromJson(const json& value, InstallerUpdateInfo& info) {
  info.need_update = ReadNumber(value, "need_update");
  info.policy_id = ReadNumber(value, "policy_id");
  info.supply_id = ReadNumber(value, "supply_id");
  info.download_url = value.at("download_url").get<std::string>();
  info.md5 = value.at("md5").get<std::string>();
}

std::string MakeDownloaderPolicyBody() {
  json env;
  EnvInfoToJson(env, GetEnvInfo());
  json body = json::object();
  body["enableNewPolicy"] = true;
  body["env_info"] = std::move(env);
  body["report_data"] = GetGConfig().install_source;
  body["version"] = InstallerVersion();
  return body.dump();
}

std::optional<InstallerUpdateInfo> GetInstallerUpdateInfo() {
  const data::GatewayHosts hosts = data::CurrentGatewayHosts();
  const std::string url = (data::IsApiDebugMode() ? hosts.test : hosts.production) + kPolicyPath;
  std::string body;
  try {
    body = MakeDownloaderPolicyBody();
  } catch (const json::exception& e) {
    LOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
  LOG("self update req: {}", body);
  HttpResult result = CurlPostJson(url, body, 0, 0);
  if (!result.JsonOk()) {
    result = WinHttpPostJson(url, body, "");
    if (!result.JsonOk()) {
      LOG("http request fail, error_code: {}, http_code: {}", result.error_code, result.http_code);
      return std::nullopt;
    }
  }
  LOG("self update body: {}", result.body);
  try {
    const json reply = base::ParseBoundedJson(result.body);
    const json msg = reply.is_object() && reply.contains("msg") ? reply["msg"] : json(nullptr);
    if (msg.get<std::string>() != "SUCCESS") return std::nullopt;
    InstallerUpdateInfo info;
    InstallerUpdateInfoFromJson(reply.at("data"), info);
    return info;
  } catch (const json::exception& e) {
    LOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}

std::optional<LatestInstaller> GetLatestInstaller(const std::string& url, std::string md5,
                                                  const InstallerDownloadStop& stop) {
  // The text names a folder: only a real digest may do that.
  if (!IsMd5Text(md5)) {
    LOG("installer md5 refused: {}", md5.substr(0, 64));
    return std::nullopt;
  }
  md5 = Lower(md5);
  // The child is started elevated from here and looks for libraries beside itself first: its
  // folder is made afresh, under a name never used before, for administrators only, in a parent
  // only they can change when this process is elevated, and held until the child has started.
  const std::wstring user_parent = TempSubDirPath(kTempRoot) + L"install_update";
  DWORD error = ERROR_SUCCESS;
  const std::wstring parent = GetPrivateFoldersParent(user_parent, &error);
  if (parent == user_parent) {
    // Only a process without rights uses the user's own temp; an elevated one never makes
    // anything there.
    base::HeldFolderChain chain;
    HoldTempFolder({L"install_update"}, &chain, true);
  }
  if (parent.empty()) {
    LOG("installer folder not made: no private parent, error {}", error);
    return std::nullopt;
  }
  std::wstring folder;
  base::ScopedHandle held_folder;
  error = base::CreateUniqueFolder(parent, Utf8ToWide(md5), base::FolderRights::kPrivate, &folder, &held_folder);
  if (error != ERROR_SUCCESS) {
    LOG("installer folder not made: {}", error);
    return std::nullopt;
  }
  const std::wstring target = folder + L"\\CorvaneInstaller.exe";
  LOG("expect target {}", WideToUtf8(target));
  // A folder given up on goes with what is in it.
  auto give_up = [&] {
    held_folder.reset();
    base::RemoveTreeNoFollow(folder);
    return std::nullopt;
  };
  LOG("download latest installer");
  auto stopped = [&] { return stop.flag && stop.flag->load(); };
  HttpResult result = CurlDownloadFile(url, target, kMaxInstallerBytes, stop.flag);
  if (!result.TransferOk() && !stopped()) {
    result = WinHttpDownloadFile(url, target, kMaxInstallerBytes, nullptr, stop.cancel);
  }
  if (stopped() || (stop.cancel && stop.cancel->cancelled())) {
    LOG("installer download stopped");
    return give_up();
  }
  if (!result.TransferOk()) {
    LOG("http download fail, error_code: {}, http_code: {}", result.error_code, result.http_code);
    return give_up();
  }
  // A download is started only once it is the file the policy named.
  auto installer = HoldIfMatching(target, md5, false);
  if (!installer) {
    LOG("downloaded installer does not match its md5");
    return give_up();
  }
  installer->folder = std::move(held_folder);
  return installer;
}

std::wstring GetInstallerResPath(const std::string& folder, const std::string& file) {
  return TempSubDirPath(kTempRoot) + L"\\installer_res\\" + Utf8ToWide(folder) + L"\\" + Utf8ToWide(file);
}

std::string MakeChildInstallSource() {
  const GConfig& config = GetGConfig();
  json value;
  try {
    value = InstallConfigToJson(config.config);
  } catch (const json::exception& e) {
    LOG("generate install source failed. {}", e.what());
    return config.install_source;
  }
  if (!config.install_source.empty()) {
    try {
      const json source = base::ParseBoundedJson(config.install_source);
      if (source.is_object()) {
        if (source.contains("extra_info")) value["extra_info"] = source["extra_info"];
        if (source.contains("report_info")) value["report_info"] = source["report_info"];
      }
    } catch (const json::exception& e) {
      LOG("json parse fail, message: {}", e.what());
    }
  }
  return value.dump();
}

std::optional<InstErrorCode> HandleSelfUpdate(InstallImpl& engine) {
  GConfig& config = GetGConfig();
  if (config.disable_self_update) {
    LOG("disable self update.");
    return std::nullopt;
  }
  const std::optional<InstallerUpdateInfo> policy = GetInstallerUpdateInfo();
  if (!policy || policy->need_update == 0) {
    LOG("not need self update");
    return std::nullopt;
  }
  LOG("need self update");
  ReportInstallerEvent("installer_update_begin", {});
  // The download is the run's first long wait: the window's close and the silent run's stop
  // end it (the flag for libcurl, the lent cancel for WinHTTP).
  auto cancel = std::make_shared<WinHttpCancel>();
  std::optional<LatestInstaller> installer;
  if (engine.LendCancel(cancel)) {
    installer = GetLatestInstaller(policy->download_url, policy->md5, {&engine.stop_flag(), cancel.get()});
    engine.ReturnCancel();
  }
  if (engine.stop_flag().load()) {
    LOG("self update stopped: the run was stopped while the installer was fetched");
    ReportUpdateEnd(1);
    return InstErrorCode::kCancelled;
  }
  if (!installer) {
    LOG("need self update but download installer failed. continue myself");
    ReportUpdateEnd(1);
    return std::nullopt;
  }
  ReleaseResourceForSelfUpdate();
  const uint64_t channel = config.config.channel_id.value_or(0);
  const bool elevated = IsProcessElevated();
  ReleaseInstallerMutex(channel, config.install_action, elevated);

  std::map<std::string, std::string> options{{"disable-self-update", "1"},
                                             {"from-source", MakeChildInstallSource()},
                                             {"mode", IsSilentMode() ? "2" : "1"},
                                             {"use-outer-resource", "1"}};
  auto notify = engine.notify();
  if (HWND window = notify ? notify->GetHwnd() : nullptr) {
    RECT rect{};
    ::GetWindowRect(window, &rect);
    options["parent-installer-window-handle"] = std::to_string(reinterpret_cast<uintptr_t>(window));
    options["window-left"] = std::to_string(rect.left);
    options["window-top"] = std::to_string(rect.top);
  }
  notify.reset();
  if (!config.sdk_product.empty()) options["sdk-product"] = config.sdk_product;

  base::ScopedHandle child(self_update_seams::g_start_child.Get()(installer->path, BuildCommandLine(options)));
  const DWORD start_error = child ? ERROR_SUCCESS : ::GetLastError();
  installer->held.reset();
  installer->folder.reset();
  if (!child) {
    LOG("sub process create failed: error {}", start_error);
    ReportUpdateEnd(2);
    if (!AcquireInstallerMutex(channel, config.install_action, elevated)) {
      LOG("continue myself");
      ReportUpdateException(1);
      return std::nullopt;
    }
    LOG("too bad! get singleton mutex failed");
    GiveStatus(engine, InstallPhase::kInstallerRunning);
    ReportUpdateException(2);
    return InstErrorCode::kSelfUpdateFailed;
  }
  ReportUpdateEnd(0);
  child.reset();

  if (IsSilentMode() && !IsCvnPartlyInstalled()) {
    GiveStatus(engine, InstallPhase::kHandedOver);
    return InstErrorCode::kHandedOver;
  }
  const std::shared_future<int32_t> finished = engine.finish_future();
  if (finished.wait_for(self_update_seams::g_child_wait.Get()) == std::future_status::ready) {
    return InstErrorCode::kHandedOver;
  }
  LOG("wait for 5s. but not get msg from child. try work");
  ReportUpdateException(3);
  GiveStatus(engine, InstallPhase::kHandedOver);
  return InstErrorCode::kHandedOver;
}

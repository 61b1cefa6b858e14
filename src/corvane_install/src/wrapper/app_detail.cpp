// The app's name and logo from the gateway's app detail, the logo at bind time, and the
// parameter changes a peer sends (message 50004, delivered as 1043).
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "base/text_helpers.h"
#include "global_config.h"
#include "install_config.h"
#include "log/logger.h"
#include "wrapper/install_window.h"
#include "wrapper/path_guard.h"

using namespace DuiLib;
namespace fs = std::filesystem;

namespace {

constexpr char kSdkPseudoPackagePrefix[] = "com.pccvnsdk.install.";

}  // namespace

std::wstring ActionWordFor(const GConfig& config) {
  const int32_t app_type = config.config.app_type.value_or(0);
  return config.install_ui == 1 && (app_type == 2 || app_type == 3) ? L"运行" : L"安装";
}

bool InstallWindow::NextDetailJob(std::string& app_id, std::wstring& logo_path) {
  LOG("FetchAppDetail start.");
  app_id = GetGConfig().config.app_id.value_or("");
  if (app_id.empty() || app_id.rfind(kSdkPseudoPackagePrefix, 0) == 0) {
    LOG("FetchAppDetail return.");
    return false;
  }
  // The logo is named after the app: only a plain id may name a file.
  logo_path.clear();
  if (IsPlainAppId(app_id) && HoldLogoFolder())
    logo_path = JoinUnder(logo_folder_, Utf8ToWide(app_id) + L".png").value_or(L"");
  return true;
}

bool InstallWindow::HoldLogoFolder() {
  if (logo_folder_held_) return true;
  // The logo is written by name, as the carousel's pictures are: into this window's own folder,
  // made afresh (administrators only, in the private folders' parent, when elevated) and held
  // while the window shows it; never into a folder of the user's temp that a link could re-point.
  const std::optional<std::wstring> plain =
      services_.temp_resource_dir ? JoinUnder(services_.temp_resource_dir(), L"logo") : std::nullopt;
  if (!plain) return false;
  if (const DWORD error = MakePictureFolder(*plain, &logo_folder_, &logo_folder_held_); error != ERROR_SUCCESS) {
    LOG("logo folder not made: {}", error);
    logo_folder_.clear();
    return false;
  }
  return true;
}

bool InstallWindow::FetchAppDetail() {
  std::string app_id;
  std::wstring logo_path;
  if (!NextDetailJob(app_id, logo_path)) return false;
  // Blocks the calling thread: before the window exists (the constructor), or while it is
  // hidden (a parameter change). Either way the app's id, name and type change together, so a
  // hand-off or a report made meanwhile never pairs the new id with the earlier app's type.
  ApplyAppDetail(AppDetailFetcher::Fetch(AppDetailFetcher::Tools{services_.get_app_detail, services_.curl_download},
                                         app_id, logo_path));
  return true;
}

void InstallWindow::ApplyAppDetail(const AppDetailFetcher::Result& result) {
  if (!result.detail) {
    LOG("GetAppDetail failed.");
    return;
  }
  GConfig& config = GetGConfig();
  config.SetAppDetail(result.detail->app_name, result.detail->game_type);
  display_name_ = Utf8ToWide(result.detail->app_name);
  LOG("FetchAppDetail display_name:{}", result.detail->app_name);
  // The picture cache keeps a file's first picture: a logo replaced, or downloaded again into the
  // same file, is read afresh, and the old one does not stay behind.
  if (!app_logo_path_.empty()) m_pm.ReleaseImage(app_logo_path_);
  if (!result.logo_path.empty()) m_pm.ReleaseImage(result.logo_path);
  app_logo_path_ = result.logo_path;
  if (app_logo_path_.empty()) LOG("FetchAppDetail get icon failed.");
}

void InstallWindow::ShowChangedApp() {
  if (app_install_name_label_ && !display_name_.empty()) app_install_name_label_->SetText(display_name_);
  if (app_label_) app_label_->SetBkImage(app_logo_path_.empty() ? L"img/sdk_cvn.png" : app_logo_path_);
  // Beside the name line, the title and the tip line would still name the earlier app, and the
  // action word would be the earlier app's verb. A progress text on show is left as it is: it
  // tells of work already under way, and the next status record makes it afresh.
  const GConfig& config = GetGConfig();
  action_word_ = ActionWordFor(config);
  if (display_name_.empty()) return;
  if (GetHWND()) ::SetWindowTextW(GetHWND(), display_name_.c_str());
  if (HasTargetApp(config) && app_install_tips_label_)
    app_install_tips_label_->SetText(fmt::format(L"安装{}，在电脑端使用{}", L"PelkrowPavoro", display_name_));
}

void InstallWindow::ShowProgressText(const std::wstring& text) {
  if (installing_precent_label_) installing_precent_label_->SetText(text);
}

bool InstallWindow::OuterResourcesUsable() const {
  if (!GetGConfig().use_outer_resource) return false;
  if (base::UserRightsSeams::Elevated().Get()()) {
    LOG("outer resources not used: elevated");
    return false;
  }
  return true;
}

void InstallWindow::SetAppLogoImage() {
  const GConfig& config = GetGConfig();
  const std::string app_id = config.config.app_id.value_or("");
  if (!app_id.empty() && OuterResourcesUsable()) {
    const auto path = IsPlainAppId(app_id) && services_.installer_res_dir
                          ? JoinUnder(services_.installer_res_dir(), Utf8ToWide(app_id) + L"\\img\\app_logo.png")
                          : std::nullopt;
    LOG("use temp logo. path {}", path ? WideToUtf8(*path) : std::string("(refused)"));
    std::error_code ec;
    if (path && fs::exists(*path, ec)) {
      LOG("logo exist. use it");
      if (app_label_) app_label_->SetBkImage(*path);
      return;
    }
    LOG("warning. logo not exit. ec {}", ec.value());
  }
  if (config.app_from_caller && app_label_)
    app_label_->SetBkImage(app_logo_path_.empty() ? L"img/sdk_cvn.png" : app_logo_path_);
}

void InstallWindow::OnInstallerParamsChange(const InstallerParams& params) {
  LOG("OnInstallerParamsChange, appid:{} show:{}", params.app_id, params.show.value_or(false));
  if (params.show) ::ShowWindow(GetHWND(), *params.show ? SW_SHOWNORMAL : SW_HIDE);
  if (::IsWindowVisible(GetHWND())) return;
  GConfig& config = GetGConfig();
  if (!params.app_id.empty()) {
    if (!IsPlainAppId(params.app_id)) {
      LOG("OnInstallerParamsChange: refused app id");
    } else {
      config.SetAppId(params.app_id);
      FetchAppDetail();
      // Whether or not the app came from the caller.
      ShowChangedApp();
    }
  }
  if (!params.pseudo_protocol.empty()) {
    if (IsAcceptablePseudoProtocol(params.pseudo_protocol)) {
      config.config.client_pseudo_protocol = params.pseudo_protocol;
    } else {
      LOG("OnInstallerParamsChange: refused pseudo protocol");
    }
  }
}

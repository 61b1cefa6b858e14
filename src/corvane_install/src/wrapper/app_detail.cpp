// The app's name and logo from the gateway's app detail, the logo at bind time, and the
// parameter changes a peer sends (message 50004, delivered as 1043).
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/system_helpers.h"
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

AppDetailFetcher::Tools InstallWindow::DetailTools() {
  AppDetailFetcher::Tools tools;
  tools.get_app_detail = services_.get_app_detail;
  tools.download = services_.curl_download;
  tools.announce = [link = link_, wait = services_.window_ready_wait] {
    std::unique_lock lock(link->mutex);
    if (!link->cv.wait_for(lock, wait, [&] { return link->initialised || link->closed; })) return;
    if (link->hwnd) ::PostMessageW(link->hwnd, kMsgAppDetail, 0, 0);
  };
  return tools;
}

std::unique_ptr<AppDetailFetcher> InstallWindow::MakeDetailFetcher() {
  return std::make_unique<AppDetailFetcher>(DetailTools());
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
  if (IsPlainAppId(app_id) && services_.temp_resource_dir)
    logo_path = JoinUnder(services_.temp_resource_dir(), Utf8ToWide(app_id) + L".png").value_or(L"");
  return true;
}

void InstallWindow::FetchAppDetailNow() {
  std::string app_id;
  std::wstring logo_path;
  if (!NextDetailJob(app_id, logo_path)) return;
  // Blocks, before the window exists: the run reports and installs under the app's own name and
  // type from its first step, and the window appears that much later.
  ApplyAppDetail(AppDetailFetcher::Fetch(DetailTools(), app_id, logo_path));
}

bool InstallWindow::FetchAppDetail() {
  std::string app_id;
  std::wstring logo_path;
  if (!NextDetailJob(app_id, logo_path)) return false;
  // The request and the download block: they run on the fetcher's worker, and the window takes
  // the result when the worker posts it.
  detail_fetcher_->Request(app_id, logo_path);
  return true;
}

void InstallWindow::TakeAppDetails() {
  // Every fetch on the worker comes from a parameter change.
  if (auto result = detail_fetcher_->Take(); result && ApplyAppDetail(*result)) ShowChangedApp();
}

bool InstallWindow::ApplyAppDetail(const AppDetailFetcher::Result& result) {
  if (result.app_id != GetGConfig().config.app_id.value_or("")) {
    LOG("app detail of {} dropped: the app changed", result.app_id);
    return false;
  }
  if (!result.detail) {
    LOG("GetAppDetail failed.");
    return true;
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
  // Before the window exists its binding shows all of it.
  if (GetHWND()) ShowAppDetail();
  return true;
}

void InstallWindow::ShowChangedApp() {
  if (app_install_name_label_ && !display_name_.empty()) app_install_name_label_->SetText(display_name_);
  if (app_label_) app_label_->SetBkImage(app_logo_path_.empty() ? L"img/sdk_cvn.png" : app_logo_path_);
}

void InstallWindow::ShowAppDetail() {
  const GConfig& config = GetGConfig();
  if (GetHWND()) ::SetWindowTextW(GetHWND(), display_name_.c_str());
  action_word_ = ActionWordFor(config);
  // The name line itself follows the change that brought the detail (ShowChangedApp).
  if (HasTargetApp(config) && app_install_tips_label_)
    app_install_tips_label_->SetText(fmt::format(L"安装{}，在电脑端使用{}", L"PelkrowPavoro", display_name_));
  SetAppLogoImage();
  // A progress text already on show that names the app or its action word follows them.
  if (live_progress_text_ && installing_precent_label_) installing_precent_label_->SetText(live_progress_text_());
}

void InstallWindow::ShowProgressText(std::wstring text, std::function<std::wstring()> live) {
  live_progress_text_ = std::move(live);
  if (installing_precent_label_) installing_precent_label_->SetText(live_progress_text_ ? live_progress_text_() : text);
}

void InstallWindow::SetAppLogoImage() {
  const GConfig& config = GetGConfig();
  const std::string app_id = config.config.app_id.value_or("");
  if (config.use_outer_resource && !app_id.empty()) {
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
      // The name and the logo follow the new app once its detail is in (at once when none is
      // fetched), whether or not the app came from the caller.
      if (!FetchAppDetail()) ShowChangedApp();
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

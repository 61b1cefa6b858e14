// The app's name and logo from the gateway's app detail, the logo at bind time, and the
// parameter changes a peer sends (message 50004, delivered as 1043).
#include <filesystem>
#include <system_error>
#include <thread>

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

void InstallWindow::FetchAppDetail(std::function<void()> on_done) {
  LOG("FetchAppDetail start.");
  const std::string app_id = GetGConfig().config.app_id.value_or("");
  if (app_id.empty() || app_id.rfind(kSdkPseudoPackagePrefix, 0) == 0) {
    LOG("FetchAppDetail return.");
    if (on_done) on_done();
    return;
  }
  // The logo is named after the app: only a plain id may name a file.
  std::wstring logo_path;
  if (IsPlainAppId(app_id) && services_.temp_resource_dir)
    logo_path = JoinUnder(services_.temp_resource_dir(), Utf8ToWide(app_id) + L".png").value_or(L"");
  ++pending_detail_fetches_;
  // The request and the download block: they run on a worker, and the window takes the result
  // when the worker posts it.
  std::thread([link = link_, mailbox = detail_mailbox_, get = services_.get_app_detail,
               download = services_.curl_download, wait = services_.window_ready_wait, app_id, logo_path,
               on_done = std::move(on_done)]() mutable {
    AppDetailResult result;
    result.app_id = app_id;
    result.on_done = std::move(on_done);
    result.detail = get ? get(app_id) : std::nullopt;
    if (result.detail && !logo_path.empty() && download) {
      const HttpResult transfer = download(result.detail->downloader_icon, logo_path);
      std::error_code ec;
      if (transfer.TransferOk() && fs::exists(logo_path, ec)) result.logo_path = logo_path;
    }
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->results.push_back(std::move(result));
    }
    // Before the window exists (a fetch from the constructor) the result waits for it.
    std::unique_lock lock(link->mutex);
    if (!link->cv.wait_for(lock, wait, [&] { return link->initialised || link->closed; })) return;
    if (link->hwnd) ::PostMessageW(link->hwnd, kMsgAppDetail, 0, 0);
  }).detach();
}

void InstallWindow::TakeAppDetails() {
  std::vector<AppDetailResult> results;
  {
    std::lock_guard lock(detail_mailbox_->mutex);
    results.swap(detail_mailbox_->results);
  }
  GConfig& config = GetGConfig();
  for (auto& result : results) {
    --pending_detail_fetches_;
    if (!result.detail) {
      LOG("GetAppDetail failed.");
    } else {
      config.SetAppDetail(result.detail->app_name, result.detail->game_type);
      display_name_ = Utf8ToWide(result.detail->app_name);
      LOG("FetchAppDetail display_name:{}", result.detail->app_name);
      app_logo_path_ = result.logo_path;
      if (app_logo_path_.empty()) LOG("FetchAppDetail get icon failed.");
      ShowAppLogoBlock();
    }
    if (result.on_done) result.on_done();
  }
}

void InstallWindow::ShowAppLogoBlock() {
  const GConfig& config = GetGConfig();
  if (!config.app_from_caller || !app_label_) return;
  app_label_->SetBkImage(app_logo_path_.empty() ? L"img/sdk_cvn.png" : app_logo_path_);
  if (app_install_name_label_ && app_logo_card_ && app_logo_card_->IsVisible())
    app_install_name_label_->SetText(display_name_);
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
      FetchAppDetail([this] {
        if (!display_name_.empty() && app_install_name_label_) app_install_name_label_->SetText(display_name_);
        if (app_label_) app_label_->SetBkImage(app_logo_path_.empty() ? L"img/sdk_cvn.png" : app_logo_path_);
      });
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

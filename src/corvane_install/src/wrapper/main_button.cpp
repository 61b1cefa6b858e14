// The main button: enabled only with the agreement accepted (and, for a few apps, enough disk
// space), its pictures from an outer resource folder, the skin or the defaults; the agreement
// and privacy links.
#include <filesystem>
#include <system_error>

#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "global_config.h"
#include "log/logger.h"
#include "paint_manager.h"
#include "wrapper/install_window.h"
#include "wrapper/path_guard.h"

#ifndef CORVANE_AGREEMENT_URL
#define CORVANE_AGREEMENT_URL "https://rules.pelkrow.invalid/corvane/agreement.html"
#endif
#ifndef CORVANE_PRIVACY_URL
#define CORVANE_PRIVACY_URL "https://privacy.pelkrow.invalid/corvane/privacy.html"
#endif

using namespace DuiLib;

namespace {

// Apps of one large game whose install must not start on a drive without room for it.
constexpr const char* kSpaceCheckedAppIds[] = {"com.pelkrow.skyreach", "com.pelkrow.skyreach.cloud"};

bool NeedsSpaceCheck(const std::string& app_id) {
  for (const char* id : kSpaceCheckedAppIds) {
    if (app_id == id) return true;
  }
  return false;
}

}  // namespace

void InstallWindow::EnableInstallButton(bool enabled) {
  const auto& app_id = GetGConfig().config.app_id;
  if (app_id && NeedsSpaceCheck(*app_id)) {
    RefreshMainButton(enabled && enough_space_);
  } else {
    RefreshMainButton(enabled);
  }
}

void InstallWindow::RefreshMainButton(bool enabled) {
  if (current_card_ != "install_start_card" && current_card_ != "custom_install_card") return;
  SetInstallButtonEnabled(enabled);
  const GConfig& config = GetGConfig();
  if (install_btn_ && HasTargetApp(config) && !IsSourceFromSdk(config)) install_btn_->SetTextPadding(RECT{25, 0, 0, 0});
}

void InstallWindow::SetInstallButtonEnabled(bool enabled) {
  if (!install_btn_) return;
  if (!button_pictures_chosen_) {
    button_pictures_chosen_ = true;
    const std::wstring normal = IsResourceExist(L"img/main_app_btn_normal.png", L"img/main_btn_normal.png");
    const std::wstring hot = IsResourceExist(L"img/main_app_btn_hover.png", L"img/main_btn_normal.png");
    const std::wstring disabled = IsResourceExist(L"img/main_app_btn_disable.png", L"img/main_btn_disable.png");
    install_btn_->SetDisabledImage(disabled);
    install_btn_->SetNormalImage(normal);
    install_btn_->SetHotImage(hot);
    install_btn_->SetPushedImage(hot);
  }
  install_btn_->SetEnabled(enabled);
  install_btn_->SetTextColor(0xFFFFFFFF);
  install_btn_->SetDisabledTextColor(0xFFA9A9A9);
}

std::wstring InstallWindow::IsResourceExist(const std::wstring& name, const std::wstring& default_picture) {
  const GConfig& config = GetGConfig();
  const std::string app_id = config.config.app_id.value_or("");
  if (!app_id.empty() && OuterResourcesUsable()) {
    // The app id and the name make a path: neither may lead out of the resource folder.
    const auto candidate = IsPlainAppId(app_id) && services_.installer_res_dir
                               ? JoinUnder(services_.installer_res_dir(), Utf8ToWide(app_id) + L"\\" + name)
                               : std::nullopt;
    std::error_code ec;
    if (candidate && std::filesystem::exists(*candidate, ec)) {
      LOG("use outer resource. {} {}", WideToUtf8(name), WideToUtf8(*candidate));
      return *candidate;
    }
  }
  if (HasTargetApp(config) && !IsSourceFromSdk(config)) {
    if (!CPaintManagerUI::HasResourceZip()) {
      LOG("get zip res handle failed");
    } else if (CPaintManagerUI::ZipHasEntry(name)) {
      LOG("use inner app resource. {}", WideToUtf8(name));
      return name;
    }
  }
  LOG("use inner default cvn resource. {}", WideToUtf8(default_picture));
  return default_picture;
}

void InstallWindow::OnAuthorizeOption() {
  // The click comes before the option flips: the new state is the opposite of the current.
  const bool now = !(authorize_option_ && authorize_option_->IsSelected());
  GetGConfig().authorize_option_on = now;
  EnableInstallButton(now);
  if (services_.report_click)
    services_.report_click("install_start_card", "authorize_option", {{"setup", now ? "enable" : "disable"}});
}

void InstallWindow::OpenAgreementPage() {
  if (services_.report_click) services_.report_click("install_start_card", "terms_label", {});
  const uint32_t error = services_.open_url ? services_.open_url(Utf8ToWide(CORVANE_AGREEMENT_URL)) : 0;
  if (error) LOG("open agreement page failed {}", error);
}

void InstallWindow::OpenPrivacyPage() {
  if (services_.report_click) services_.report_click("install_start_card", "terms_label", {});
  const uint32_t error = services_.open_url ? services_.open_url(Utf8ToWide(CORVANE_PRIVACY_URL)) : 0;
  if (error) LOG("open privacy page failed {}", error);
}

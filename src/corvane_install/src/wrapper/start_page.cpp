// The start page and the card switch: window sizes, backgrounds, exposures, the logo block.
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/detached_thread.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "global_config.h"
#include "log/logger.h"
#include "tool/auto_continue_install.h"
#include "tool/installer_state.h"
#include "tool/launch_market.h"
#include "wrapper/install_window.h"
#include "wrapper/path_guard.h"

using namespace DuiLib;

namespace {

// Card names are kept in current_card_, passed to the exposure reports and compared in SwitchCard
// to choose a transition.
constexpr char kStartCard[] = "install_start_card";
constexpr char kCustomCard[] = "custom_install_card";
constexpr char kInstallingCard[] = "installing_card";
constexpr char kCompleteCard[] = "install_complete_card";

// Controls found in the skin may be null, so every change of visibility goes through this check.
void Show(CControlUI* control, bool visible) {
  if (control) control->SetVisible(visible);
}

}  // namespace

// Monotonic nanoseconds from the performance counter.
int64_t CounterNowNs() {
  // The counter is a tick count and the frequency is ticks per second; both are read on each call.
  LARGE_INTEGER counter{}, frequency{};
  ::QueryPerformanceCounter(&counter);
  ::QueryPerformanceFrequency(&frequency);
  const int64_t c = counter.QuadPart, f = frequency.QuadPart;
  // At 10 MHz each tick is exactly 100 ns, so a single multiplication is enough.
  if (f == 10000000) return c * 100;
  // A zero or negative frequency would divide by zero below, so the result is 0 instead.
  if (f <= 0) return 0;
  // Whole seconds and the remainder are scaled apart, so c * 1e9 cannot overflow; for example f=3
  // and c=10 give 3*1e9 + 1*1e9/3 = 3333333333.
  return (c / f) * 1000000000 + (c % f) * 1000000000 / f;
}


// The custom page is 596 high with a disk-space row and 580 without; an engine target takes away
// 16 and a partial install takes away 52, so 596-16-52 = 528 at the least.
int InstallWindow::CustomPageHeight() const {
  const GConfig& config = GetGConfig();
  int height = config.disk_space_required > 0 ? 596 : 580;
  if (config.flags & kFlagTargetIsEngine) height -= 16;
  if (services_.is_cvn_installed() && !services_.is_cvn_fully_installed()) height -= 52;
  return height;
}

// Records the start card and its exposure, notes the time the page was shown and tries the app's
// outer icon. Then it shows the start card, or starts the install at once when auto_install_ is
// set or a continued install has run at least once.
void InstallWindow::ShowStartUI() {
  GConfig& config = GetGConfig();
  current_card_ = kStartCard;
  current_card_flag_ = auto_install_;
  if (services_.report_card_exposure) services_.report_card_exposure(kStartCard, true, auto_install_);
  start_page_time_ns_ = CounterNowNs();

  if (HasTargetApp(config) && OuterResourcesUsable()) {
    const std::string app_id = config.config.app_id.value_or("");
    // The icon path is used only when the app id is plain and JoinUnder keeps "<app_id>\app.ico"
    // inside the resource folder; otherwise no icon is loaded.
    const auto icon_path = IsPlainAppId(app_id) && services_.installer_res_dir
                               ? JoinUnder(services_.installer_res_dir(), Utf8ToWide(app_id) + L"\\app.ico")
                               : std::nullopt;
    // With LR_SHARED the system owns the icon handle, so it is not destroyed here.
    HICON icon = icon_path ? static_cast<HICON>(::LoadImageW(nullptr, icon_path->c_str(), IMAGE_ICON, 0, 0,
                                                             LR_LOADFROMFILE | LR_DEFAULTSIZE | LR_SHARED))
                           : nullptr;
    // The same icon is set as both the big and the small window icon.
    if (icon && GetHWND()) {
      LOG("try set outer icon");
      ::SendMessageW(GetHWND(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
      ::SendMessageW(GetHWND(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    } else {
      LOG("try load outer icon failed");
    }
  }

  if (!auto_install_ && config.continue_install_count < 1) {
    ShowCompletePage(kStartCard);
    // When is_cvn_installed reports true, the expand label and button are hidden on the start
    // card.
    if (services_.is_cvn_installed()) {
      Show(expand_label_, false);
      Show(expand_btn_, false);
    }
    // The button follows the agreement option; a missing option control leaves the button
    // disabled.
    EnableInstallButton(authorize_option_ && authorize_option_->IsSelected());
    Show(install_start_card_, true);
    Show(custom_install_card_, false);
  } else {
    StartInstall();
  }
}

// The card name is ignored; only whether a target app is configured chooses between the main logo
// block and the app's logo block.
void InstallWindow::ShowCompletePage(const std::string&) {
  if (!HasTargetApp(GetGConfig())) {
    Show(main_logo_card_, true);
    Show(app_logo_card_, false);
    return;
  }
  Show(main_logo_card_, false);
  Show(app_logo_card_, true);
  if (app_install_name_label_) app_install_name_label_->SetText(display_name_);
  if (app_install_tips_label_)
    app_install_tips_label_->SetText(fmt::format(L"安装{}，在电脑端使用{}", L"PelkrowPavoro", display_name_));
}

// Handles five pairs of cards; any other pair only records the new card. Every call that does not
// return early ends with current_card_ = to and the flag cleared.
void InstallWindow::SwitchCard(const std::string& from, const std::string& to, bool auto_flag) {
  if (from == to) return;
  GConfig& config = GetGConfig();
  auto report = [&](const char* card, bool begin, bool flag) {
    if (services_.report_card_exposure) services_.report_card_exposure(card, begin, flag);
  };
  // Hides the start and custom cards, shows the installing card, starts the carousel at slot 0 and
  // starts its timer on the installing card.
  auto enter_installing = [&] {
    Show(main_display_card_, false);
    Show(install_start_card_, false);
    Show(custom_install_card_, false);
    Show(installing_display_card_, true);
    Show(installing_card_, true);
    ShowCarouselPicture(0);
    if (installing_card_) m_pm.SetTimer(installing_card_, kCarouselTimerId, kCarouselPeriodMs);
  };
  if (from == kStartCard && to == kCustomCard) {
    // A partial install hides the browse row, so the install folder is not offered for change.
    const bool repair = services_.is_cvn_installed() && !services_.is_cvn_fully_installed();
    if (repair) {
      Show(browse_label_, false);
      Show(browse_layout_, false);
    }
    // The engine-only page has no options row: its height leaves that row out.
    const bool engine_only = (config.flags & kFlagTargetIsEngine) != 0;
    // With the engine flag, CustomPageHeight is already 16 lower, so this first size is the full
    // page; for example 564 + 16 = 580, then 564 once the options are hidden.
    ResizeClient(664, CustomPageHeight() + (engine_only ? 16 : 0));
    if (main_card_) main_card_->SetBkImage(L"img/bkg_custom_install.png");
    if (expand_btn_) {
      expand_btn_->SetNormalImage(L"img/expand_up_btn_normal.png");
      expand_btn_->SetHotImage(L"img/expand_up_btn_hover.png");
      expand_btn_->SetPushedImage(L"img/expand_up_btn_hover.png");
    }
    Show(custom_install_card_, true);
    if (engine_only) {
      Show(options_panel_, false);
      ResizeClient(664, CustomPageHeight());
    }
    report(kCustomCard, true, false);
  } else if (from == kCustomCard && to == kStartCard) {
    // The start page is 664 by 480, and its background and expand arrows are set back.
    ResizeClient(664, 480);
    if (main_card_) main_card_->SetBkImage(L"img/bkg_main.png");
    if (expand_btn_) {
      expand_btn_->SetNormalImage(L"img/expand_down_btn_normal.png");
      expand_btn_->SetHotImage(L"img/expand_down_btn_hover.png");
      expand_btn_->SetPushedImage(L"img/expand_down_btn_hover.png");
    }
    Show(install_start_card_, true);
    Show(custom_install_card_, false);
    report(kCustomCard, false, false);
  } else if (from == kStartCard && to == kInstallingCard) {
    enter_installing();
    // The start card's exposure ends with the auto flag the caller passed.
    report(kStartCard, false, auto_flag);
    report(kInstallingCard, true, false);
  } else if (from == kCustomCard && to == kInstallingCard) {
    ResizeClient(664, 480);
    if (main_card_) main_card_->SetBkImage(L"img/bkg_main.png");
    enter_installing();
    // Opening the custom card never ended the start card's exposure, so both end here.
    report(kStartCard, false, auto_flag);
    report(kCustomCard, false, false);
    report(kInstallingCard, true, false);
  } else if (from == kInstallingCard && to == kCompleteCard) {
    // The carousel timer stops when the installing card is left.
    if (installing_card_) m_pm.KillTimer(installing_card_, kCarouselTimerId);
    report(kInstallingCard, false, false);
    current_card_ = kCompleteCard;
    current_card_flag_ = exit_on_completion_;
    report(kCompleteCard, true, exit_on_completion_);
    if (services_.create_links) services_.create_links();
    // When the run should end on completion, the store is pulled up unless that was already done,
    // then the window exits.
    if (exit_on_completion_) {
      PullUpStoreUnlessSent();
      Exit();
    }
  }
  current_card_ = to;
  current_card_flag_ = false;
}

void InstallWindow::SwitchToCompleteCard() {
  // SwitchCard does nothing if the current card is already the complete card.
  SwitchCard(current_card_, kCompleteCard, false);
  // Completion from a card other than the installing one still ends the run (a second Exit
  // does nothing).
  Exit();
}

// Ends the install in one of three ways: pull up the store and exit, start an environment check
// through the market, or hand the app's install to the market and watch the store. A failed store
// launch turns into an error status.
void InstallWindow::InstallComplete() {
  GConfig& config = GetGConfig();
  LOG("install complete");
  // The SDK host is told that the install ended, and the SDK mark is set, only when install_ui is
  // 1.
  if (config.install_ui == 1) {
    if (services_.send_installer_state) services_.send_installer_state(kStateEndInstall, config.sdk_product, std::nullopt);
    if (services_.set_sdk_mark) services_.set_sdk_mark();
  }
  if (services_.create_links) services_.create_links();
  if (!HasTargetApp(config) || !(config.flags & kFlagShowAppInstall)) {
    // The store is pulled up as configured. A pull-up that fails is a failed store launch like
    // the app hand-off's below: the run must not end as a success.
    const bool pull_up = config.config.pullup_type.value_or(0) != 0 && !config.protocol_sent;
    if (pull_up && services_.launch_protocol && !services_.launch_protocol()) {
      OnStoreLaunchFailed();
      return;
    }
    Exit();
    return;
  }
  // When the device-check service is not provided, the store is treated as not supporting the
  // check.
  const bool supported = services_.store_has_device_check ? services_.store_has_device_check() : false;
  const bool check_env = (config.flags & kFlagCheckEnvironment) != 0;
  if (supported && check_env) {
    LOG("check env require");
    // Only the first three runs save a task to continue: a count of 2 saves a task with 3, and a
    // run with count 3 saves none.
    if (config.continue_install_count < 3) {
      LOG("is ok to auto continue install");
      const bool installed = services_.is_cvn_installed();
      const bool store_autostarts = services_.app_store_auto_start_switch && services_.app_store_auto_start_switch() == 1;
      const bool market_autostart_off = config.config.auto_start_market.has_value() && *config.config.auto_start_market == 0;
      // The installer is set to start again when the store is installed but will not start on its
      // own, or when it is not installed and the config turns the market's auto-start off.
      if ((installed && !store_autostarts) || (!installed && market_autostart_off)) {
        LOG("set corvane installer auto start");
        if (services_.set_auto_continue_launcher) services_.set_auto_continue_launcher();
      }
      ContinueInstallTask task;
      task.count = static_cast<int32_t>(config.continue_install_count) + 1;
      // The whole install config is kept as JSON, so the next run can carry on with the same
      // parameters.
      task.installer_param = InstallConfigToJson(config.config).dump();
      if (services_.save_continue_task) services_.save_continue_task(task);
    }
    // The window does not exit on this path; the environment worker is told whether the store is
    // already running.
    StartEnvironmentWorker(services_.store_running && services_.store_running());
    const std::string url = BuildDeviceCheckUrl(config, GetEnvCheckFlags());
    if (services_.launch_market_ex) services_.launch_market_ex(url, true);
    return;
  }
  LOG("not do env check. is_support:{} config:{}", supported, check_env);
  // The market gets the check_env flag; on success the store is watched instead of the window
  // exiting.
  if (services_.launch_market_install_app && services_.launch_market_install_app(check_env)) {
    StartStoreWatch();
    return;
  }
  LOG("LaunchMarketInstallAppOrLaunchApp fail!!");
  OnStoreLaunchFailed();
}

// Sets the launch-store error as the exit code, reports it, and sends a status in the error phase
// through the same path as any other status.
void InstallWindow::OnStoreLaunchFailed() {
  GConfig& config = GetGConfig();
  config.exit_code = ToInt(InstErrorCode::kLaunchStoreFailed);
  if (services_.report_error) services_.report_error(ToInt(InstErrorCode::kLaunchStoreFailed));
  InstallStatus failed;
  failed.code = InstallPhase::kError;
  OnInstallStatus(failed);
}

// A picture downloaded for the slot comes first; without one, the skin's picture for that slot is
// used.
std::wstring InstallWindow::CarouselPicture(int slot) const {
  if (carousel_) {
    std::wstring local = carousel_->PictureFor(slot);
    if (!local.empty()) return local;
  }
  return fmt::format(L"img/carousel_{}.png", slot);
}

// The dot of the slot shown before is reset first, so only one dot looks active.
void InstallWindow::ShowCarouselPicture(int index) {
  if (auto* dot = carousel_dots_[static_cast<size_t>(carousel_index_ & 3)])
    dot->SetNormalImage(L"img/carousel_disable_btn.png");
  // The index wraps over four slots: 5 & 3 gives slot 1.
  const int k = index & 3;
  if (auto* dot = carousel_dots_[static_cast<size_t>(k)]) dot->SetNormalImage(L"img/carousel_enable_btn.png");
  if (display_card_) display_card_->SetBkImage(CarouselPicture(k));
  carousel_index_ = k;
}

bool InstallWindow::WaitCarouselDownloaded(std::chrono::milliseconds bound) const {
  // With no download started there is nothing to wait for, so the result is true.
  return !carousel_ || carousel_->WaitFinished(bound);
}

void InstallWindow::StartCarouselDownload() {
  const GConfig& config = GetGConfig();
  // Without carousel items carousel_ stays null, and the skin's pictures are used.
  if (config.carousel_items.empty()) return;
  carousel_ = std::make_shared<CarouselDownload>();
  // The folder is empty when no temporary resource folder service is provided.
  const std::wstring folder =
      services_.temp_resource_dir
          ? CarouselFolder(services_.temp_resource_dir(), config.config.channel_id.value_or(0),
                           config.config.app_id.value_or(""))
          : std::wstring();
  CarouselDownloadTools tools{services_.curl_download, services_.winhttp_download};
  // The detached thread holds its own reference to the download state and copies of the folder and
  // items, so they stay valid after this method returns.
  const int error = base::StartDetached([state = carousel_, folder, items = config.carousel_items, tools] {
    DownloadCarouselImages(folder, items, tools, *state);
  });
  // A thread that fails to start is only logged; the carousel keeps the skin's pictures.
  if (error != 0) LOG("carousel download not started: error {}", error);
}

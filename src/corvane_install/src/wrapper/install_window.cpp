/*
 * Drives the installer's main window: the constructor reads the install mode, starts the carousel
 * download and may fetch the app detail before any window exists, and InitWindow binds the skin's
 * controls and seeds them from the configuration. Exec creates the window, then either closes it
 * unseen when nothing is left to install or shows the start card, brings it to the foreground and
 * runs the modal loop. Posted status messages all lead to DrainRecords, while OnNotify routes
 * clicks and the two timers to the card, carousel, disk and option handlers. The environment-check
 * worker holds a reference to this window, so it is stopped before the window goes away.
 */
#include "wrapper/install_window.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "global_config.h"
#include "log/logger.h"
#include "resource_ids.h"
#include "tool/installer_state.h"
#include "tool/launch_market.h"

using namespace DuiLib;

namespace {

// Looks a skin control up by name and type; a missing control is logged and comes back null, which
// is why every use in this file checks the pointer first.
template <typename T>
T* Bind(CPaintManagerUI& pm, const wchar_t* name) {
  T* control = pm.FindControl<T>(name);
  if (!control) LOG("skin control missing: {}", WideToUtf8(name));
  return control;
}

}  // namespace

InstallWindow::InstallWindow() {
  const GConfig& config = GetGConfig();
  // Only install mode 1 counts as auto install; an unset mode reads as 0.
  auto_install_ = config.config.install_mode.value_or(0) == 1;
  progress_scale_ = (config.flags & kFlagShowAppInstall) ? 0.18 : 1.0;
  // Started in the constructor so the pictures can arrive while the window is still being built;
  // the destructor closes it.
  StartCarouselDownload();
  // Before the window exists: the run reports and installs under the app's own name and type
  // from its first step, and the window appears that much later.
  if (config.app_from_caller) FetchAppDetail();
}

InstallWindow::~InstallWindow() {
  // Runs first: the worker was made with a reference to this window and must be gone before any
  // member it may touch is destroyed.
  StopEnvironmentWorker();
  // The logos and the carousel's pictures are this window's alone.
  RemovePictureFolder(&logo_folder_held_, logo_folder_);
  if (carousel_) carousel_->Close();
}

void InstallWindow::InitWindow() {
  GConfig& config = GetGConfig();
  main_card_ = Bind<CContainerUI>(m_pm, L"main_card");
  install_btn_ = Bind<CButtonUI>(m_pm, L"install_btn");
  close_btn_ = Bind<CButtonUI>(m_pm, L"close_btn");
  install_start_card_ = Bind<CContainerUI>(m_pm, L"install_start_card");
  authorize_option_ = Bind<COptionUI>(m_pm, L"authorize_option");
  agreement_label_ = Bind<CButtonUI>(m_pm, L"agreement_label");
  policy_label_ = Bind<CButtonUI>(m_pm, L"policy_label");
  installing_card_ = Bind<CContainerUI>(m_pm, L"installing_card");
  installing_precent_label_ = Bind<CLabelUI>(m_pm, L"installing_precent_label");
  installing_progress_ = Bind<CProgressUI>(m_pm, L"installing_progress");
  // Any nonzero auto_authorize ticks the agreement option up front and enables the main button
  // with it.
  if (config.config.auto_authorize.value_or(0) && authorize_option_) {
    authorize_option_->Selected(true);
    RefreshMainButton(true);
  }
  // A store that is installed but not fully installed opens at 50%; with an empty name the label
  // reads "50.00% 正在下载，请稍候...".
  if (services_.is_cvn_installed() && !services_.is_cvn_fully_installed()) {
    if (installing_precent_label_)
      installing_precent_label_->SetText(fmt::format(L"{:.2f}% 正在下载{}，请稍候...", 50.0, L""));
    if (installing_progress_) installing_progress_->SetValue(50);
  }

  display_card_ = Bind<CContainerUI>(m_pm, L"display_card");
  mini_btn_ = Bind<CButtonUI>(m_pm, L"mini_btn");
  main_display_card_ = Bind<CContainerUI>(m_pm, L"main_display_card");
  main_logo_card_ = Bind<CContainerUI>(m_pm, L"main_logo_card");
  app_logo_card_ = Bind<CContainerUI>(m_pm, L"app_logo_card");
  if (auto* tag = Bind<CLabelUI>(m_pm, L"title_tag_label")) tag->SetVisible(false);
  if (auto* tag = Bind<CLabelUI>(m_pm, L"main_logo_tag_label")) tag->SetVisible(false);
  app_label_ = Bind<CLabelUI>(m_pm, L"app_label");
  app_install_name_label_ = Bind<CLabelUI>(m_pm, L"app_install_name_label");
  app_install_tips_label_ = Bind<CLabelUI>(m_pm, L"app_install_tips_label");
  installing_display_card_ = Bind<CContainerUI>(m_pm, L"installing_display_card");
  // Binds the four dots carousel_0_btn to carousel_3_btn, one per slot of carousel_dots_.
  for (size_t i = 0; i < carousel_dots_.size(); ++i)
    carousel_dots_[i] = Bind<CButtonUI>(m_pm, fmt::format(L"carousel_{}_btn", i).c_str());
  expand_btn_ = Bind<CButtonUI>(m_pm, L"expand_btn");
  expand_label_ = Bind<CButtonUI>(m_pm, L"expand_label");
  custom_install_card_ = Bind<CContainerUI>(m_pm, L"custom_install_card");
  options_panel_ = Bind<CContainerUI>(m_pm, L"options_panel");
  browse_label_ = Bind<CLabelUI>(m_pm, L"browse_label");
  browse_layout_ = Bind<CContainerUI>(m_pm, L"browse_layout");
  install_path_edit_ = Bind<CEditUI>(m_pm, L"install_path_edit");
  // The edit box and chosen_folder_ both start from the configured directory, so they agree until
  // the user browses.
  if (install_path_edit_) install_path_edit_->SetText(config.install_dir);
  chosen_folder_ = config.install_dir;
  need_space_label_ = Bind<CLabelUI>(m_pm, L"need_space_label");
  left_space_label_ = Bind<CLabelUI>(m_pm, L"left_space_label");
  space_info_layout_ = Bind<CContainerUI>(m_pm, L"space_info_layout");
  disk_label_ = Bind<CLabelUI>(m_pm, L"disk_label");
  browse_btn_ = Bind<CButtonUI>(m_pm, L"browse_btn");
  start_menu_option_ = Bind<COptionUI>(m_pm, L"start_menu_option");
  desktop_link_option_ = Bind<COptionUI>(m_pm, L"desktop_link_option");
  auto_start_option_ = Bind<COptionUI>(m_pm, L"auto_start_option");
  // Any nonzero configured value ticks the option; an unset one leaves it clear.
  if (start_menu_option_) start_menu_option_->Selected(config.config.create_start_menu_link.value_or(0) != 0, false);
  if (desktop_link_option_) desktop_link_option_->Selected(config.config.create_desktop_link.value_or(0) != 0, false);
  if (auto_start_option_) auto_start_option_->Selected(config.config.auto_start_market.value_or(0) != 0, false);
  feedback_icon_ = Bind<CButtonUI>(m_pm, L"feedback_icon");
  feedback_label_ = Bind<CButtonUI>(m_pm, L"feedback_label");
  if (feedback_label_) feedback_label_text_ = feedback_label_->GetText();
  install_complete_card_ = Bind<CContainerUI>(m_pm, L"install_complete_card");
  complete_btn_ = Bind<CButtonUI>(m_pm, L"complete_btn");
  installing_brand_hint_ = Bind<CLabelUI>(m_pm, L"installing_brand_hint");
  SetAppLogoImage();
  if (installing_brand_hint_) {
    // When native_architecture is unset, or returns anything other than 12, the second text is
    // shown.
    const bool arm64 = services_.native_architecture && services_.native_architecture() == 12;
    installing_brand_hint_->SetText(arm64 ? L"Pelkrow移动应用引擎｜Powered by Snapdragon X Series"
                                          : L"Pelkrow移动应用引擎｜Powered by Intel® Bridge Technology and Celadon");
  }
  SetUpDiskSpace();

  // Called last, after every control is bound and filled, so anything waiting in WaitWindowReady
  // finds the window complete.
  MarkWindowReady();
}

HWND InstallWindow::CreateMainWindow() {
  const GConfig& config = GetGConfig();
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  // The configured position is used only when both left and top are given; otherwise the system
  // default applies and the window is centered.
  const bool positioned = config.window_left && config.window_top;
  if (positioned) {
    LOG("specify window pos {} {}", *config.window_left, *config.window_top);
    x = *config.window_left;
    y = *config.window_top;
  }
  // The size is fixed at 664 by 480, and the title is the display name as it stands at this point.
  HWND hwnd = Create(nullptr, display_name_.c_str(),
                     WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU, 0, x, y, 664, 480);
  hwnd_ = hwnd;
  if (!hwnd) return nullptr;
  SetIcon(IDI_INSTALLER_ICON);
  if (!positioned) CenterWindow();
  return hwnd;
}

void InstallWindow::Exec() {
  GConfig& config = GetGConfig();
  // GetLastError is read right after the failure, before any other call can overwrite it.
  if (!CreateMainWindow()) {
    OnMainWindowNotCreated(::GetLastError());
    return;
  }
  action_word_ = ActionWordFor(config);
  // With no target app and the store already fully installed, there is nothing to do.
  if (!HasTargetApp(config) && services_.is_cvn_installed() && services_.is_cvn_fully_installed()) {
    LOG("corvane already install");
    CloseWindow();
    // The close Exit asked for goes through the loop, the window unseen; Exec returns once it is gone.
    ShowModal(false);
    return;
  }
  ShowStartUI();
  LOG("disable self update {} parent installer window handle {}", config.disable_self_update,
      config.parent_installer_window_handle);
  // Both the flag and a parent handle are needed; the handle is kept as an integer in the
  // configuration and converted back through uintptr_t.
  if (config.disable_self_update && config.parent_installer_window_handle) {
    HWND parent = reinterpret_cast<HWND>(static_cast<uintptr_t>(config.parent_installer_window_handle));
    const BOOL posted = ::PostMessageW(parent, kMsgChildInstaller, 0, 0);
    LOG("do send msg. result {} error {}", posted, ::GetLastError());
  }
  ::ShowWindow(GetHWND(), SW_SHOW);
  // A null foreground window is treated as this thread's own, which takes the simple branch below.
  HWND foreground = ::GetForegroundWindow();
  const DWORD own_thread = ::GetCurrentThreadId();
  const DWORD other_thread = foreground ? ::GetWindowThreadProcessId(foreground, nullptr) : own_thread;
  // While another thread owns the foreground, its input is attached so SetForegroundWindow is
  // allowed. Switching to topmost and straight back raises the window without leaving it topmost.
  if (other_thread != own_thread) {
    ::AttachThreadInput(other_thread, own_thread, TRUE);
    ::SetWindowPos(GetHWND(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    ::SetWindowPos(GetHWND(), HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    ::SetForegroundWindow(GetHWND());
    ::SetFocus(GetHWND());
    ::AttachThreadInput(other_thread, own_thread, FALSE);
  } else {
    ::SetForegroundWindow(GetHWND());
    ::SetFocus(GetHWND());
  }
  // Blocks in the message loop until the window closes.
  ShowModal();
}

void InstallWindow::OnMainWindowNotCreated(DWORD error) {
  GConfig& config = GetGConfig();
  LOG("create install window failed {}", error);
  // Nothing was installed: the run ends as a failure, never as the success 0 would tell the
  // caller (an SDK's host reads the code).
  constexpr InstErrorCode kFailed = InstErrorCode::kWindowNotCreated;
  // The exit code is set before the report and the box, so it holds even if the box never appears.
  config.exit_code = ToInt(kFailed);
  if (services_.report_error) services_.report_error(ToInt(kFailed));
  // The user started a window that never came: say so once, unless the run is silent. The box
  // is a window too; when it cannot be made either it returns at once and logs why.
  if (config.config.install_mode.value_or(0) == 2) return;
  MessageBoxRequest box = Box("install_failed_card", fmt::format(L"{}安装失败", display_name_),
                              fmt::format(L"安装失败，请重试[{}]", ToInt(kFailed)), L"确定");
  box.source_card = "none_card";
  ShowBox(box);
}

bool InstallWindow::OnCustomMessage(UINT msg, WPARAM, LPARAM) {
  switch (msg) {
    case kMsgInstallStatus:
    case kMsgAppStatus:
    case kMsgParamsChange:
      // All three messages only signal that records are queued; DrainRecords handles them in order
      // on the UI thread.
      DrainRecords();
      return true;
    case kMsgWindowReady: {
      std::lock_guard lock(link_->mutex);
      // If the link has not been fetched yet, feedback_link_ keeps its earlier value.
      if (link_->link_fetched) feedback_link_ = link_->fetched_link;
      return true;
    }
    case kMsgChildInstaller:
      OnChildInstallerNotifyWindowClose();
      return true;
    case kMsgStoreGone:
      // An open box holds the end of the run back until it closes.
      if (queue_.Push(RunEndRequest{RunEndRequest::kStoreGone})) DrainRecords();
      return true;
    default:
      return false;
  }
}

void InstallWindow::OnNotify(TNotifyUI& msg) {
  if (msg.sType == L"timer") {
    // Each timer is matched by its id and also by the control that owns it, so an id alone never
    // triggers the wrong handler.
    if (msg.wParam == kCarouselTimerId && msg.pSender == installing_card_) {
      ShowCarouselPicture(carousel_index_ + 1);
    } else if (msg.wParam == kDiskSpaceTimerId && msg.pSender == left_space_label_) {
      // On every card: the drive list and the space need stay current wherever the install
      // starts from, and the install-to-disk report reads them as they are then.
      RefreshDiskSpace();
    }
    return;
  }
  if (msg.sType != L"click") return;
  CControlUI* sender = msg.pSender;
  if (sender == close_btn_) {
    Close(1);
  } else if (sender == mini_btn_) {
    if (services_.report_click) services_.report_click(current_card_, "mini_btn", {});
    ::SendMessageW(GetHWND(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
  } else if (sender == install_btn_) {
    // Disabled before StartInstall so that a second click cannot start the install twice.
    install_btn_->SetEnabled(false);
    StartInstall();
  } else if (sender == expand_btn_ || sender == expand_label_) {
    if (services_.report_click) services_.report_click("install_start_card", "expand_btn", {});
    // The start card switches to the custom card; any other card, custom included, switches back
    // to the start card.
    SwitchCard(current_card_ == "install_start_card" ? "custom_install_card" : "install_start_card");
  } else if (sender == authorize_option_) {
    OnAuthorizeOption();
  } else if (sender == agreement_label_) {
    OpenAgreementPage();
  } else if (sender == policy_label_) {
    OpenPrivacyPage();
  } else if (sender == browse_btn_) {
    OnClickButtonBrowse();
  } else if (sender == start_menu_option_ || sender == desktop_link_option_ || sender == auto_start_option_) {
    OnOptionClick(static_cast<COptionUI*>(sender));
  } else if (std::find(carousel_dots_.begin(), carousel_dots_.end(), sender) != carousel_dots_.end()) {
    // The dot's position in the array is the picture index, so carousel_2_btn shows picture 2.
    ShowCarouselPicture(static_cast<int>(std::find(carousel_dots_.begin(), carousel_dots_.end(), sender) -
                                         carousel_dots_.begin()));
  } else if (sender == feedback_icon_ || sender == feedback_label_) {
    ShowFeedbackBox(current_card_);
    if (services_.report_click)
      services_.report_click("installing_card", sender == feedback_icon_ ? "feedback_icon" : "feedback_label", {});
  }
}

void InstallWindow::StartEnvironmentWorker(bool store_was_running) {
  // Any earlier worker is stopped first, so at most one exists at a time.
  StopEnvironmentWorker();
  env_watch_ = std::make_unique<EnvironmentCheckWatch>(store_was_running, *this);
}

bool InstallWindow::StopEnvironmentWorker() {
  if (!env_watch_) return false;
  env_watch_->Stop();
  env_watch_.reset();
  return true;
}


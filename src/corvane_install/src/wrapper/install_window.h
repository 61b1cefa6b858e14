#pragma once
// The installer's main window over the skin "corvan_install_ui.xml": binds its controls,
// routes clicks and timers, and shows every install status.

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tool/check_environment.h"
#include "probe/drives.h"
#include "wrapper/app_detail_fetcher.h"
#include "wrapper/carousel.h"
#include "wrapper/install_ui.h"

class GConfig;

// Monotonic nanoseconds from the performance counter (the start page's clock).
int64_t CounterNowNs();
// The verb of the window's texts: "运行" for an SDK window (install-ui 1) whose app is of game
// type 2 or 3, else "安装".
std::wstring ActionWordFor(const GConfig& config);

class InstallWindow : public InstallUI {
 public:
  static constexpr UINT kCarouselTimerId = 1;
  static constexpr UINT kCarouselPeriodMs = 5000;
  static constexpr UINT kDiskSpaceTimerId = 2;
  static constexpr UINT kDiskSpacePeriodMs = 3000;

  InstallWindow();
  ~InstallWindow() override;

  const wchar_t* GetWindowClassName() const override { return L"corvane_install"; }
  std::wstring GetSkinFile() override { return L"corvan_install_ui.xml"; }
  void InitWindow() override;

  bool WaitWindowReady() override { return InstallUI::WaitWindowReady(); }
  void RefreshMainButton(bool enabled) override;
  void EnableInstallButton(bool enabled) override;
  bool OnCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnNotify(DuiLib::TNotifyUI& msg) override;
  void OnAuthorizeOption() override;

  void OnInstallCtrl(const InstallStatus& status) override;
  void OnAppInstallCtrl(const AppInstallCtrl& ctrl) override;
  void OnAppInstallError(const AppInstallCtrl& ctrl);
  void Exec() override;

  // Creates the window as Exec does, without showing it or running the loop (tests, tools).
  HWND CreateMainWindow();
  // Exec's end when the window could not be made (`error` the system's): exit code 110,
  // "dt_error" 110, and one box unless the run is silent.
  void OnMainWindowNotCreated(DWORD error);
  // The environment-check result: true when it must be ignored (a second one, or no check).
  bool HandleCheckEnvironmentResult(int32_t code);
  void OnCheckEnvironmentFailed(const InstallStatus& status);

  // --- cards and start page ------------------------------------------------------------
  virtual void ShowStartUI();
  // From the current card.
  void SwitchCard(const std::string& to) { SwitchCard(current_card_, to, false); }
  virtual void SwitchCard(const std::string& from, const std::string& to, bool auto_flag);
  void ShowCompletePage(const std::string& card);
  // Client height of the custom card for this configuration and store state.
  int CustomPageHeight() const;
  virtual void StartInstall();
  virtual void InstallComplete();
  // The store could not be started after the install: exit code 105, "dt_error" 105 and the
  // failure display of status 100.
  void OnStoreLaunchFailed();
  void SwitchToCompleteCard() override;
  int64_t start_page_time_ns() const { return start_page_time_ns_; }

  // --- main button and agreement ----------------------------------------------------------
  void SetInstallButtonEnabled(bool enabled);
  // The picture for `name`: an outer resource, the skin's app picture, or the default.
  std::wstring IsResourceExist(const std::wstring& name, const std::wstring& default_picture);
  void OpenAgreementPage();
  void OpenPrivacyPage();

  // --- custom page ------------------------------------------------------------------------
  DiskInfo GetDirectoryDiskInfo(const std::wstring& folder);
  std::wstring FormatFreeSpace(const std::wstring& folder);
  void RefreshDiskSpace();
  void OnClickButtonBrowse();
  // A chosen folder (the dialog's path): checked, and taken when its drive may hold the install.
  void ChooseFolder(const std::wstring& selected);
  const std::wstring& chosen_folder() const { return chosen_folder_; }
  bool enough_space() const { return enough_space_; }

  // --- carousel -----------------------------------------------------------------------------
  void ShowCarouselPicture(int index);
  int carousel_index() const { return carousel_index_; }
  // The picture slot k shows now.
  std::wstring CarouselPicture(int slot) const;
  // Waits (bounded) until the download thread has handed its result over (tests, tools).
  bool WaitCarouselDownloaded(std::chrono::milliseconds bound) const;

  // --- app detail, logo and parameter changes -----------------------------------------------
  // Fetches the detail of the configured app on the calling thread and takes it in. False when
  // no detail is to be fetched (no app, or an SDK pseudo-package).
  bool FetchAppDetail();
  // Takes a detail into the configuration and the window's name and logo path.
  void ApplyAppDetail(const AppDetailFetcher::Result& result);
  // A parameter change's app: its name (when there is one) and its logo, else the SDK picture;
  // the title, the tip line and the action word with them.
  void ShowChangedApp();
  void SetAppLogoImage();
  void OnInstallerParamsChange(const InstallerParams& params) override;
  const std::wstring& app_logo_path() const { return app_logo_path_; }
  // The folder the logos are fetched to; empty until the first fetch.
  const std::wstring& logo_folder() const { return logo_folder_; }
  const std::wstring& action_word() const { return action_word_; }

 protected:
  // Stops and releases the environment-check worker; false when there was none.
  virtual bool StopEnvironmentWorker();
  // Starts the environment-check worker in place of (and after stopping) an earlier one.
  void StartEnvironmentWorker(bool store_was_running);
  bool environment_worker_running() const { return env_watch_ != nullptr; }
  void SetUpDiskSpace();
  void ShowSpaceState(const std::wstring& folder);
  void ShowDiskKind(const std::wstring& folder);
  void OnOptionClick(DuiLib::COptionUI* option);
  void StartCarouselDownload();
  // The configured app and its logo file; false (nothing to fetch) for no app or an SDK
  // pseudo-package.
  bool NextDetailJob(std::string& app_id, std::wstring& logo_path);
  // Makes the logo's folder on first use and holds it for the window's life; false when it
  // could not be made (no logo is fetched then).
  bool HoldLogoFolder();
  // Whether the self-update's pictures in the user's temp ("use-outer-resource": logo, button
  // pictures, icon) may be shown: never when elevated, as any process of the user can replace
  // them and they would be decoded as administrator; the window has its own.
  bool OuterResourcesUsable() const;
  void ShowProgressText(const std::wstring& text);
  // Install directory, data and component folders and the three options into the configuration.
  void WriteInstallChoices();

  DuiLib::CButtonUI* mini_btn_ = nullptr;
  DuiLib::CContainerUI* display_card_ = nullptr;
  DuiLib::CContainerUI* main_display_card_ = nullptr;
  DuiLib::CContainerUI* main_logo_card_ = nullptr;
  DuiLib::CContainerUI* app_logo_card_ = nullptr;
  DuiLib::CLabelUI* app_label_ = nullptr;
  DuiLib::CLabelUI* app_install_name_label_ = nullptr;
  DuiLib::CLabelUI* app_install_tips_label_ = nullptr;
  DuiLib::CContainerUI* installing_display_card_ = nullptr;
  int carousel_index_ = 0;
  std::array<DuiLib::CButtonUI*, 4> carousel_dots_{};
  DuiLib::CButtonUI* expand_btn_ = nullptr;
  DuiLib::CButtonUI* expand_label_ = nullptr;
  DuiLib::CContainerUI* custom_install_card_ = nullptr;
  DuiLib::CContainerUI* options_panel_ = nullptr;
  DuiLib::CLabelUI* browse_label_ = nullptr;
  DuiLib::CContainerUI* browse_layout_ = nullptr;
  DuiLib::CEditUI* install_path_edit_ = nullptr;
  DuiLib::CLabelUI* need_space_label_ = nullptr;
  DuiLib::CLabelUI* left_space_label_ = nullptr;
  DuiLib::CContainerUI* space_info_layout_ = nullptr;
  DuiLib::CLabelUI* disk_label_ = nullptr;
  DuiLib::CButtonUI* browse_btn_ = nullptr;
  DuiLib::COptionUI* start_menu_option_ = nullptr;
  DuiLib::COptionUI* desktop_link_option_ = nullptr;
  DuiLib::COptionUI* auto_start_option_ = nullptr;
  DuiLib::CButtonUI* feedback_icon_ = nullptr;
  DuiLib::CButtonUI* feedback_label_ = nullptr;
  DuiLib::CContainerUI* install_complete_card_ = nullptr;
  DuiLib::CButtonUI* complete_btn_ = nullptr;
  std::wstring feedback_label_text_;
  bool exit_on_completion_ = true;
  bool env_result_handled_ = false;
  std::wstring app_logo_path_;
  std::wstring logo_folder_;            // where the logos are fetched to (HoldLogoFolder)
  base::ScopedHandle logo_folder_held_;  // held (no delete sharing) while the window lives
  bool enough_space_ = true;
  std::wstring chosen_folder_;
  std::unique_ptr<EnvironmentCheckWatch> env_watch_;
  DuiLib::CLabelUI* installing_brand_hint_ = nullptr;
  std::shared_ptr<CarouselDownload> carousel_;
  // Pictures of the main button, chosen on first use.
  bool button_pictures_chosen_ = false;
};

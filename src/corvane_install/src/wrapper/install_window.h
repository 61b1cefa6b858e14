#pragma once
// The installer's main window over the skin "corvan_install_ui.xml": binds its controls,
// routes clicks and timers, and shows every install status.

#include <array>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>

#include "tool/check_environment.h"
#include "wrapper/install_ui.h"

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
  void Exec() override;

  // Creates the window as Exec does, without showing it or running the loop (tests, tools).
  HWND CreateMainWindow();
  // The environment-check result: true when it must be ignored (a second one, or no check).
  bool HandleCheckEnvironmentResult(int32_t code);
  void OnCheckEnvironmentFailed(const InstallStatus& status);

  // Card switches; the start page and the cards' details live with their own owners.
  virtual void ShowStartUI();
  virtual void SwitchCard(const std::string& to);
  virtual void StartInstall();
  virtual void InstallComplete();

 protected:
  // Stops and releases the environment-check worker; false when there was none.
  virtual bool StopEnvironmentWorker();
  // Starts the environment-check worker in place of (and after stopping) an earlier one.
  void StartEnvironmentWorker(bool store_was_running);
  bool environment_worker_running() const { return env_watch_ != nullptr; }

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
  bool enough_space_ = true;
  std::wstring chosen_folder_;
  std::unique_ptr<EnvironmentCheckWatch> env_watch_;
};

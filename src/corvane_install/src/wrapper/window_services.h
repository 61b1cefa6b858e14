#pragma once
// What the installer window asks of the rest of the program: boxes, reports, the hand-off to
// the store, the continue-install task, the instance mutex and the store's process. One
// record, so that a test replaces all of it in one scoped override.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/seam.h"
#include "tool/auto_continue_install.h"
#include "data/app_detail.h"
#include "portable/webclient/http_result.h"
#include "wrapper/feedback_group_link.h"

class IInstallNotify;

struct MessageBoxRequest {
  HWND parent = nullptr;
  std::string card_id;
  std::string source_card;
  std::wstring title;
  std::wstring content;
  FeedbackGroupLink link;
  std::wstring confirm;
  std::wstring cancel;  // empty: no cancel button

  // Every box names its card (the reports know it by that), a title, a text and the confirm
  // button; with `cancel` it has two buttons. Who shows it adds the parent, the card it was
  // asked from and the support group.
  static MessageBoxRequest Make(std::string card_id, std::wstring title, std::wstring content, std::wstring confirm,
                                std::wstring cancel = {});
};

// "Another installer is running", shown by start-up and by the window alike: no parent, from no
// card, without a support group; the engine host's product words it as its own.
MessageBoxRequest ExistingInstallBox(const std::string& sdk_product);

// Results of a message box.
enum MessageBoxResult : int { kBoxConfirm = 1, kBoxCancel = 2, kBoxClose = 8 };

struct WindowServices {
  std::function<void(IInstallNotify&)> init_ipc;
  std::function<int(const MessageBoxRequest&)> message_box;
  std::function<void(HWND parent, const std::string& source_card, const FeedbackGroupLink&)> feedback_box;
  // Runs on a worker thread; returns the support group to show.
  std::function<FeedbackGroupLink()> fetch_feedback_link;
  using ReportParams = std::map<std::string, std::string>;
  std::function<void(const std::string& card, const std::string& element, const ReportParams& params)> report_click;
  // End exposures of the card on show as the window closes, with the flag its begin carried.
  std::function<void(const std::string& card, bool flag)> report_card_exposure_end;
  // Begin or end exposure of one card; `flag` is the card's own flag (auto-install on the
  // start card, exit-on-completion on the completion card).
  std::function<void(const std::string& card, bool begin, bool flag)> report_card_exposure;
  std::function<void(int32_t state, int32_t begin, int32_t type, int64_t duration_ms, int32_t error_code)>
      report_installer_stage;
  std::function<void(const std::string& root, bool ssd, bool enough, bool is_default, const std::string& app_id,
                     const std::string& total_bytes)>
      report_install_to_disk;
  // Opens a web page with the system's handler; 0 or a Win32 error.
  std::function<uint32_t(const std::wstring& url)> open_url;
  // The system folder dialog (elevated: shown by a process of the desktop's user, PickFolder);
  // empty when cancelled or when the choice has no file-system path; nothing when the dialog
  // could not be shown or no answer came back from it (the window says so).
  std::function<std::optional<std::wstring>(HWND owner)> pick_folder;
  std::function<bool(wchar_t letter)> is_ntfs_or_refs;
  // The store's client type (1: a version that cannot run here).
  std::function<int32_t()> client_type;
  std::function<void()> create_links;
  // The gateway's display record of an app (blocking; never called on the window's thread).
  std::function<std::optional<AppDetail>(const std::string& app_id)> get_app_detail;
  std::function<HttpResult(const std::string& url, const std::wstring& path)> curl_download;
  std::function<HttpResult(const std::string& url, const std::wstring& path)> winhttp_download;
  // The processor architecture the brand line names (12: ARM64).
  std::function<unsigned short()> native_architecture;
  // Where the carousel pictures and the app logo are written, and the outer resources read.
  std::function<std::wstring()> temp_resource_dir;
  std::function<std::wstring()> installer_res_dir;
  std::function<void(const std::string& install_source, int32_t count, int32_t extra_code)> remove_continue_task;
  std::function<bool(uint64_t channel_id, int32_t install_action, bool elevated)> release_installer_mutex;
  std::function<bool()> is_cvn_installed;
  std::function<bool()> is_cvn_fully_installed;
  // Starts the store product's uninstaller; the window calls it only once its engine has stopped.
  std::function<void()> uninstall;
  std::function<bool(bool)> launch_market_install_app;
  std::function<bool()> launch_protocol;
  // The completion hand-off.
  std::function<bool(const std::string& url, bool silent)> launch_market_ex;
  // Tells the store's SDK about the install ("start_install", "end_install").
  std::function<void(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd)>
      send_installer_state;
  std::function<void()> set_sdk_mark;
  // The installed store has the device check (or no store is installed).
  std::function<bool()> store_has_device_check;
  std::function<int()> app_store_auto_start_switch;
  std::function<bool()> set_auto_continue_launcher;
  std::function<void(const ContinueInstallTask&)> save_continue_task;
  std::function<void(int32_t error_code)> report_error;
  // One process snapshot: true while "CorvaneStore.exe" runs; false when it does not or the
  // snapshot cannot be walked.
  std::function<bool()> store_running;
  // Pause between two snapshots of the store watch.
  std::chrono::milliseconds store_watch_pause{500};
  // Longest wait of Exit for the install thread after stopping the engine.
  std::chrono::milliseconds engine_stop_wait{3000};
  // Longest wait of a worker for the window's controls.
  std::chrono::milliseconds window_ready_wait{60000};

  static WindowServices Process();
};

extern base::Seam<WindowServices> g_window_services;

// The window's click and card-exposure events as the reporter carries them.
void ReportWindowClick(const std::string& card, const std::string& element, const WindowServices::ReportParams& params);
void ReportWindowCardExposure(const std::string& card, bool begin, bool flag);
// The system folder dialog in this process (file-system folders only, new style); empty when
// cancelled. Never in an elevated process: its shell menus would run as administrator.
std::wstring BrowseForFolder(HWND owner);

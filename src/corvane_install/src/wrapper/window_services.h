#pragma once
// What the installer window asks of the rest of the program: boxes, reports, the hand-off to
// the store, the continue-install task, the instance mutex and the store's process. One
// record, so that a test replaces all of it in one scoped override.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/seam.h"
#include "tool/auto_continue_install.h"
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
};

// Results of a message box.
enum MessageBoxResult : int { kBoxConfirm = 1, kBoxCancel = 2, kBoxClose = 8 };

struct WindowServices {
  std::function<void(IInstallNotify&)> init_ipc;
  std::function<int(const MessageBoxRequest&)> message_box;
  std::function<void(HWND parent, const std::string& source_card, const FeedbackGroupLink&)> feedback_box;
  // Runs on a worker thread; returns the support group to show.
  std::function<FeedbackGroupLink()> fetch_feedback_link;
  std::function<void(const std::string& card, const std::string& element)> report_click;
  std::function<void(const std::string& card)> report_card_exposure_end;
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
  std::function<void(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd)>
      send_installer_state;
  std::function<void()> set_sdk_mark;
  std::function<void()> create_links;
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

/*
 * Gives window tests a controlled world: ScopedConfig swaps the global configuration, Recorder
 * builds a WindowServices whose callbacks log each outside action as a string such as
 * "click:card:element" and hand back the answers the test set, FakeEngine stands in for the
 * install engine and blocks in Main until stopped, and RunEnded and PumpUntil drive the window's
 * thread. Recorder's log, boxes, click parameters and to-disk flags share one mutex, so tests may
 * wait on it from another thread with WaitFor or Count while the window works.
 */
#pragma once
// A window under test: its own configuration, recorded outside actions and a fake engine.

#include <atomic>
#include <map>
#include <optional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "global_config.h"
#include "impl/install_impl.h"
#include "paint_manager.h"
#include "png_image.h"
#include "portable/webclient/curl_client.h"
#include "portable/webclient/winhttp_client.h"
#include "test_access.h"
#include "wrapper/install_window.h"
#include "wrapper/window_services.h"

namespace window_test {

// Swaps the process's configuration for a fresh one until the scope ends.
class ScopedConfig {
 public:
  // Points the global at this object's own config; the previous pointer is restored on
  // destruction, so nested scopes must end in reverse order.
  ScopedConfig() : saved_(g_config) { g_config = &config; }
  ~ScopedConfig() { g_config = saved_; }
  GConfig config{std::vector<std::wstring>{L"CorvaneInstaller.exe"}};

 private:
  GConfig* saved_;
};

// What the window asked of the rest of the program, in order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<MessageBoxRequest> boxes;
  // Returned by every message_box call, so a test chooses the user's answer before the box opens.
  int box_result = kBoxConfirm;
  // Runs after the box is logged and outside the mutex, so it may call Add or Count without
  // deadlocking.
  std::function<void()> inside_box;
  bool cvn_installed = false;
  bool cvn_fully_installed = false;
  // Read by the store_running service without the mutex, so a test may flip it while the window
  // polls it.
  std::atomic<bool> store_running{false};
  // Parameters of each recorded click, by "card:element", last one kept.
  std::map<std::string, WindowServices::ReportParams> click_params;
  // Whether each install-to-disk report named the drive chosen at start, in order.
  std::vector<bool> to_disk_default;
  int32_t client_type = 0;
  std::wstring picked_folder;
  std::map<wchar_t, bool> ntfs;  // drives not listed are NTFS
  std::wstring temp_dir;         // carousel and logo folder
  std::wstring res_dir;          // outer resources
  unsigned short architecture = 9;
  // When left empty, get_app_detail still logs the request and answers nullopt.
  std::function<std::optional<AppDetail>(const std::string&)> app_detail;

  std::condition_variable added;
  // Notifies under the lock so a WaitFor caller rechecks the log after each new event.
  void Add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    added.notify_all();
  }
  // The predicate scans the whole log, so an event logged before the call counts at once; false
  // only after 60 seconds without it.
  bool WaitFor(const std::string& event) {
    std::unique_lock lock(mutex);
    return added.wait_for(lock, std::chrono::seconds(60),
                          [&] { return std::count(events.begin(), events.end(), event) > 0; });
  }
  size_t Count(const std::string& event) {
    std::lock_guard lock(mutex);
    return std::count(events.begin(), events.end(), event);
  }
  WindowServices Services() {
    WindowServices s;
    s.init_ipc = [](IInstallNotify&) {};
    // The lock covers only the logging; inside_box then runs unlocked and the configured
    // box_result is returned.
    s.message_box = [this](const MessageBoxRequest& request) {
      {
        std::lock_guard lock(mutex);
        boxes.push_back(request);
        events.push_back("box:" + request.card_id);
      }
      if (inside_box) inside_box();
      return box_result;
    };
    s.feedback_box = [this](HWND, const std::string& card, const FeedbackGroupLink&) { Add("feedback:" + card); };
    s.fetch_feedback_link = [] { return FeedbackGroupLink{"42", "https://group.invalid/42"}; };
    s.report_click = [this](const std::string& card, const std::string& element,
                            const WindowServices::ReportParams& params) {
      {
        std::lock_guard lock(mutex);
        click_params[card + ":" + element] = params;
      }
      Add("click:" + card + ":" + element);
    };
    s.report_card_exposure = [this](const std::string& card, bool begin, bool flag) {
      Add(std::string(begin ? "imp:" : "imp_end:") + card + (flag ? ":1" : ":0"));
    };
    s.report_installer_stage = [this](int32_t state, int32_t begin, int32_t, int64_t, int32_t error) {
      Add("stage:" + std::to_string(state) + ":" + std::to_string(begin) + ":" + std::to_string(error));
    };
    s.report_install_to_disk = [this](const std::string& root, bool, bool, bool is_default,
                                      const std::string& app_id, const std::string&) {
      {
        std::lock_guard lock(mutex);
        to_disk_default.push_back(is_default);
      }
      Add("to_disk:" + root + ":" + app_id);
    };
    s.send_installer_state = [this](const std::string& state, const std::string& product, std::optional<int32_t>) {
      Add("state:" + state + ":" + product);
    };
    s.open_url = [this](const std::wstring& url) -> uint32_t {
      // Each wide character is cut to a char, so only ASCII URLs read back as written.
      Add("open:" + std::string(url.begin(), url.end()));
      return 0;
    };
    s.pick_folder = [this](HWND) { return picked_folder; };
    s.is_ntfs_or_refs = [this](wchar_t letter) {
      auto it = ntfs.find(letter);
      // A letter absent from the map answers true, e.g. with ntfs = {{L'D', false}} drive C is
      // NTFS and D is not.
      return it == ntfs.end() || it->second;
    };
    s.client_type = [this] { return client_type; };
    s.create_links = [this] { Add("create_links"); };
    s.get_app_detail = [this](const std::string& app_id) -> std::optional<AppDetail> {
      Add("detail:" + app_id);
      return app_detail ? app_detail(app_id) : std::nullopt;
    };
    // Real downloads, bounded by the picture size limit, so image tests fetch from actual servers.
    s.curl_download = [](const std::string& url, const std::wstring& path) {
      return CurlDownloadFile(url, path, DuiLib::kMaxPictureFileSize);
    };
    s.winhttp_download = [](const std::string& url, const std::wstring& path) {
      return WinHttpDownloadFile(url, path, DuiLib::kMaxPictureFileSize, nullptr);
    };
    s.native_architecture = [this] { return architecture; };
    s.temp_resource_dir = [this] { return temp_dir; };
    s.installer_res_dir = [this] { return res_dir; };
    s.report_card_exposure_end = [this](const std::string& card, bool flag) {
      Add("exposure_end:" + card + (flag ? ":1" : ":0"));
    };
    s.remove_continue_task = [this](const std::string&, int32_t, int32_t extra) {
      Add("remove_task:" + std::to_string(extra));
    };
    s.release_installer_mutex = [this](uint64_t, int32_t, bool) {
      Add("release_mutex");
      return true;
    };
    s.is_cvn_installed = [this] { return cvn_installed; };
    s.is_cvn_fully_installed = [this] { return cvn_fully_installed; };
    s.uninstall = [this] { Add("uninstall"); };
    s.launch_market_install_app = [this](bool) {
      Add("launch_market");
      return true;
    };
    s.launch_protocol = [this] {
      Add("launch_protocol");
      return true;
    };
    s.store_running = [this] { return store_running.load(); };
    // A one-millisecond pause keeps the store watch loop fast enough for tests that flip
    // store_running.
    s.store_watch_pause = std::chrono::milliseconds(1);
    s.window_ready_wait = std::chrono::seconds(30);
    return s;
  }
};

// An engine that runs until it is stopped and records what it was asked.
class FakeEngine : public InstallImpl {
 public:
  // Built with an empty notify target; components_ is sized so code that counts components sees
  // that many.
  FakeEngine(Recorder& recorder, size_t components) : InstallImpl(std::weak_ptr<IInstallNotify>()), recorder_(recorder) {
    components_.resize(components);
  }
  InstErrorCode Main() override {
    std::unique_lock lock(mutex_);
    // Returns only once stopped and not deaf, and always reports cancellation, so the window sees
    // a cancelled run.
    cv_.wait(lock, [&] { return stopped_ && !deaf_; });
    recorder_.Add("main_returned");
    return InstErrorCode::kCancelled;
  }
  void Stop() override {
    // Logged before taking the lock, so the event appears even while Main holds it waiting.
    recorder_.Add("engine_stop");
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Finish() override {
    recorder_.Add("engine_finish");
    // Logs the call, then runs the base class's finish unchanged.
    InstallImpl::Finish();
  }
  // A deaf engine ignores Stop until it is let go.
  void SetDeaf(bool deaf) {
    std::lock_guard lock(mutex_);
    deaf_ = deaf;
    // Wakes Main so that clearing deafness after an earlier Stop lets it return at once.
    cv_.notify_all();
  }
  void Pause() override {}
  void Resume() override {}

 private:
  Recorder& recorder_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool deaf_ = false;
};

// The run has really ended: Exit's close went through and the window is gone (not only hidden
// or flagged). Handles what is queued first.
inline ::testing::AssertionResult RunEnded(InstallUI& window) {
  // Queued messages run first so a pending close or destroy has taken effect before the checks.
  DuiLib::ui_test::PumpUntilIdle();
  if (window.GetHWND() != nullptr)
    return ::testing::AssertionFailure() << "window still there, run " << RunPhaseName(window.run_phase());
  // A window destroyed while the phase is not kClosed ended without going through Exit.
  if (window.run_phase() != RunPhase::kClosed)
    return ::testing::AssertionFailure() << "window gone without Exit, run " << RunPhaseName(window.run_phase());
  return ::testing::AssertionSuccess();
}

// Pumps the window's thread until `done` holds (a guard of a minute, not a timing).
inline bool PumpUntil(const std::function<bool()>& done) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done() && std::chrono::steady_clock::now() < guard) {
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    DuiLib::ui_test::PumpUntilIdle();
  }
  // Checked once more so a condition met just at the guard's expiry still counts.
  return done();
}

// Plain ASCII for failure messages.
inline std::string Narrow(const std::wstring& text) {
  std::string out;
  // Characters from 128 up become '?', e.g. L"café" gives "caf?".
  for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace window_test

#pragma once
// The boxes under test: the skin from the installer, a responder that acts inside a box's own
// modal loop, and the box services recorded.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "paint_manager.h"
#include "test_access.h"
#include "window_impl.h"
#include "wrapper/box_services.h"
#include "wrapper/skin_setup.h"

namespace box_test {

inline std::filesystem::path Installer() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path() / CORVANE_INSTALLER_REL;
}

// Loads the installer's skin for the test's lifetime.
class ScopedSkin {
 public:
  ScopedSkin() {
    module_ = ::LoadLibraryExW(Installer().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    EXPECT_NE(module_, nullptr);
    if (module_) {
      EXPECT_TRUE(SetUpWindowSkin(module_));
    }
    DuiLib::CPaintManagerUI::SetInstance(::GetModuleHandleW(nullptr));
  }
  ~ScopedSkin() {
    DuiLib::ui_test::PumpUntilIdle();
    DuiLib::CPaintManagerUI::ResetResources();
    if (module_) ::FreeLibrary(module_);
  }

 private:
  HMODULE module_ = nullptr;
};

// A thread timer that finds the box of `window_class` on this thread once its modal loop runs
// and hands it to `act`. The box's own loop dispatches the timer.
class Responder {
 public:
  using Action = std::function<void(DuiLib::WindowImplBase& box, HWND hwnd)>;
  Responder(std::wstring window_class, Action act) : class_(std::move(window_class)), act_(std::move(act)) {
    current_ = this;
    timer_ = ::SetTimer(nullptr, 0, 10, &Responder::Tick);
  }
  ~Responder() {
    if (timer_) ::KillTimer(nullptr, timer_);
    current_ = nullptr;
  }
  bool acted() const { return acted_; }

 private:
  static void CALLBACK Tick(HWND, UINT, UINT_PTR id, DWORD) {
    Responder* self = current_;
    if (!self || self->acted_) return;
    HWND found = nullptr;
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND hwnd, LPARAM param) -> BOOL {
          auto* r = reinterpret_cast<Responder*>(param);
          wchar_t name[128] = {};
          ::GetClassNameW(hwnd, name, 128);
          if (r->class_ != name || !::IsWindowVisible(hwnd)) return TRUE;
          r->found_ = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(self));
    found = self->found_;
    if (!found) {
      // A guard against a box that never appears: a failure, not a hang.
      if (++self->ticks_ > 6000) {
        ADD_FAILURE() << "no box appeared";
        ::KillTimer(nullptr, id);
        self->timer_ = 0;
      }
      return;
    }
    ::KillTimer(nullptr, id);
    self->timer_ = 0;
    self->acted_ = true;
    auto* box = reinterpret_cast<DuiLib::WindowImplBase*>(::GetWindowLongPtrW(found, GWLP_USERDATA));
    self->act_(*box, found);
  }

  static inline Responder* current_ = nullptr;
  std::wstring class_;
  Action act_;
  UINT_PTR timer_ = 0;
  HWND found_ = nullptr;
  int ticks_ = 0;
  bool acted_ = false;
};

// What the boxes asked of the program, in order.
struct BoxRecorder {
  std::vector<std::string> events;
  std::vector<corvane_report::ReportParams> click_params;
  BoxServices Services() {
    BoxServices s;
    s.report_exposure = [this](bool shown, const std::string& card, const std::string& source) {
      events.push_back(std::string(shown ? "shown:" : "closed:") + card + ":" + source);
    };
    s.report_click = [this](const std::string& card, const std::string& source, const std::string& element,
                            corvane_report::ReportParams params) {
      events.push_back("click:" + card + ":" + source + ":" + element);
      click_params.push_back(std::move(params));
    };
    s.open_link_with_diagnosis = [this](const std::string& url, bool diagnosis) {
      events.push_back("open:" + url + (diagnosis ? ":diag" : ":nodiag"));
    };
    s.open_feedback_page = [this](bool diagnosis) { events.push_back(diagnosis ? "page:diag" : "page:nodiag"); };
    s.send_cancel_install = [this](const std::string& product) { events.push_back("cancel_install:" + product); };
    return s;
  }
};

}  // namespace box_test

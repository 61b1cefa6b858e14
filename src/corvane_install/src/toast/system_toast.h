#pragma once
// The start toast: one two-line toast under the installer's own application name, shown when
// the install starts and show-install-tips is set. Failures are logged; nothing waits for it.

#include <functional>
#include <mutex>
#include <string>

#include "base/seam.h"
#include "wintoast/wintoast.h"

namespace system_toast {

// Every callback does nothing: nothing reacts to the toast.
class WinToastHandler : public wintoast::IToastHandler {
 public:
  void ToastActivated() const override {}
  void ToastActivated(int) const override {}
  void ToastDismissed(DismissalReason) const override {}
  void ToastFailed() const override {}
};

// The once-only initialisation and its result, over one kit.
class ToastPresenter {
 public:
  explicit ToastPresenter(wintoast::WinToast& kit) : kit_(kit) {}
  void InitToastOnce();
  void ShowToast(const std::wstring& title, const std::wstring& body);
  bool toast_ready() const { return toast_ready_; }

 private:
  wintoast::WinToast& kit_;
  std::once_flag once_;
  bool toast_ready_ = false;
};

// The application name and app user model id, "{}安装器" with the store's display name.
std::wstring ToastAppName();
// The template of the start toast: two lines, default scenario, long, the default sound.
wintoast::ToastTemplate MakeStartToast(const std::wstring& title, const std::wstring& body);

}  // namespace system_toast

// The process's toast, over the system kit.
void ShowToast(const std::wstring& title, const std::wstring& body);

// Where the engine's start toast goes: ShowToast, unless a test looks on.
using ShowToastFn = std::function<void(const std::wstring&, const std::wstring&)>;
extern base::Seam<ShowToastFn> g_show_toast;

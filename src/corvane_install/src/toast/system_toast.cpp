/*
 * Shows a two-line toast through the wintoast kit. The free ShowToast keeps one ToastPresenter
 * over the kit's singleton. On first use the presenter initialises the kit, with ToastAppName as
 * both the app name and the user model id. It then builds the template and passes it to the kit
 * with a handler that ignores every callback. g_show_toast holds that function behind a seam.
 */
#include "toast/system_toast.h"

#include <memory>

#include "log/logger.h"

namespace system_toast {

namespace {
constexpr wchar_t kStoreDisplayName[] = L"PelkrowPavoro";
constexpr wchar_t kDefaultSound[] = L"ms-winsoundevent:Notification.Default";
}  // namespace

std::wstring ToastAppName() { return std::wstring(kStoreDisplayName) + L"安装器"; }

wintoast::ToastTemplate MakeStartToast(const std::wstring& title, const std::wstring& body) {
  wintoast::ToastTemplate toast(wintoast::ToastTemplate::Type::kText02);
  toast.setTextField(title, 0);
  toast.setTextField(body, 1);
  toast.setScenario(wintoast::ToastTemplate::Scenario::kDefault);
  toast.setDuration(wintoast::ToastTemplate::Duration::kLong);
  toast.setAudioOption(wintoast::ToastTemplate::AudioOption::kDefault);
  toast.setAudioPath(kDefaultSound);
  return toast;
}

void ToastPresenter::InitToastOnce() {
  // call_once keeps the first attempt's result: a failed initialize is never retried, so every
  // later ShowToast only logs and returns.
  std::call_once(once_, [this] {
    const std::wstring name = ToastAppName();
    kit_.setAppName(name);
    kit_.setAppUserModelId(name);
    toast_ready_ = kit_.initialize();
  });
}

void ToastPresenter::ShowToast(const std::wstring& title, const std::wstring& body) {
  InitToastOnce();
  if (!toast_ready_) {
    LOG("WinToast::initialize fail");
    return;
  }
  // Only a negative id from showToast counts as failure; nothing waits for the toast to appear.
  if (kit_.showToast(MakeStartToast(title, body), std::make_unique<WinToastHandler>()) < 0) {
    LOG("showToast fail");
  }
}

}  // namespace system_toast

void ShowToast(const std::wstring& title, const std::wstring& body) {
  // A function-local static, so it is built on the first call, and the kit initialisation is
  // shared by every call in the process.
  static system_toast::ToastPresenter presenter(*wintoast::WinToast::instance());
  presenter.ShowToast(title, body);
}

base::Seam<ShowToastFn> g_show_toast{ShowToastFn(&ShowToast)};

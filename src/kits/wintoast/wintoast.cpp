/*
 * Renders a ToastTemplate into toast XML and runs the WinToast kit over a Backend. Every member
 * reads and writes its settings under one mutex. initialize passes the app name and id to the
 * backend and records whether it succeeded. showToast keeps the handler, asks the backend to show
 * the rendered XML and hands out increasing ids for shown toasts, so it only succeeds after a
 * successful initialize.
 */
#include "wintoast/wintoast.h"

#include <utility>

namespace wintoast {

namespace {

// Replaces the five XML-special characters with entities and drops control characters below 0x20
// other than tab, newline and carriage return; for example L"a<b" becomes L"a&lt;b", and a 0x07
// character is removed.
std::wstring Escaped(const std::wstring& text) {
  std::wstring out;
  // The input's length is only a first guess: entities grow the output and dropped characters
  // shrink it.
  out.reserve(text.size());
  for (wchar_t c : text) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'"': out += L"&quot;"; break;
      case L'\'': out += L"&apos;"; break;
      default:
        // XML 1.0 has no way to carry other control characters.
        if (c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') continue;
        out += c;
    }
  }
  return out;
}

// kDefault breaks out to the shared return, so any value, even one outside the enum, gets a name.
const wchar_t* ScenarioName(ToastTemplate::Scenario scenario) {
  switch (scenario) {
    case ToastTemplate::Scenario::kAlarm: return L"alarm";
    case ToastTemplate::Scenario::kIncomingCall: return L"incomingCall";
    case ToastTemplate::Scenario::kReminder: return L"reminder";
    case ToastTemplate::Scenario::kDefault: break;
  }
  return L"default";
}

}  // namespace

// The Type's value is the number of lines, so kText02 starts with two empty strings.
ToastTemplate::ToastTemplate(Type type) : texts_(static_cast<size_t>(type)) {}

void ToastTemplate::setTextField(const std::wstring& text, size_t index) {
  if (index < texts_.size()) texts_[index] = text;
}

// Example: kText02 with kLong, kReminder and kSilent gives <toast duration="long"
// scenario="reminder"><visual><binding
// template="ToastGeneric"><text>…</text><text>…</text></binding></visual><audio
// silent="true"/></toast>.
std::wstring ToastTemplate::toXml() const {
  std::wstring xml = L"<toast";
  // kSystem writes no duration attribute, leaving the length to the system.
  if (duration_ == Duration::kLong) xml += L" duration=\"long\"";
  if (duration_ == Duration::kShort) xml += L" duration=\"short\"";
  if (scenario_ != Scenario::kDefault) xml += std::wstring(L" scenario=\"") + ScenarioName(scenario_) + L"\"";
  xml += L"><visual><binding template=\"ToastGeneric\">";
  for (const std::wstring& text : texts_) xml += L"<text>" + Escaped(text) + L"</text>";
  xml += L"</binding></visual>";
  // Silent wins: once kSilent is set, an audio path is not written.
  if (audio_option_ == AudioOption::kSilent) {
    xml += L"<audio silent=\"true\"/>";
  } else if (!audio_path_.empty() || audio_option_ == AudioOption::kLoop) {
    xml += L"<audio";
    if (!audio_path_.empty()) xml += L" src=\"" + Escaped(audio_path_) + L"\"";
    if (audio_option_ == AudioOption::kLoop) xml += L" loop=\"true\"";
    xml += L"/>";
  }
  xml += L"</toast>";
  return xml;
}

// Built once, on the first call, and kept until the process ends.
WinToast* WinToast::instance() {
  static WinToast kit(MakeSystemBackend());
  return &kit;
}

WinToast::WinToast(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

void WinToast::setAppName(const std::wstring& name) {
  std::lock_guard lock(mutex_);
  app_name_ = name;
}

void WinToast::setAppUserModelId(const std::wstring& id) {
  std::lock_guard lock(mutex_);
  app_user_model_id_ = id;
}

// Each call overwrites initialized_, so a failed later call turns the kit off even after an
// earlier success. A missing name or id yields E_INVALIDARG without reaching the backend.
bool WinToast::initialize(ShortcutPolicy policy, HRESULT* error) {
  std::lock_guard lock(mutex_);
  HRESULT hr = E_INVALIDARG;
  if (!app_name_.empty() && !app_user_model_id_.empty() && backend_) {
    hr = backend_->Initialize(app_name_, app_user_model_id_, policy);
  }
  initialized_ = SUCCEEDED(hr);
  if (error) *error = hr;
  return initialized_;
}

bool WinToast::isInitialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

int64_t WinToast::showToast(const ToastTemplate& toast, std::unique_ptr<IToastHandler> handler, HRESULT* error) {
  std::lock_guard lock(mutex_);
  // The handler is stored before the backend runs, so raw stays valid for ToastFailed. A failure
  // returns before next_id_ moves, so failed toasts use up no id.
  IToastHandler* const raw = handler.get();
  if (handler) handlers_.push_back(std::move(handler));
  HRESULT hr = kErrorNotInitialized;
  if (initialized_) hr = backend_->Show(app_user_model_id_, toast.toXml());
  if (error) *error = hr;
  if (FAILED(hr)) {
    if (raw) raw->ToastFailed();
    return -1;
  }
  return next_id_++;
}

}  // namespace wintoast

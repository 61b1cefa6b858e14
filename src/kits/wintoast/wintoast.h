#pragma once
// A small toast-notification kit over the Windows Runtime toast interfaces, which it loads at
// run time (systems without them fail at initialisation, nothing else breaks). A toast is a
// template of text lines with its scenario, duration and audio; the kit renders it as toast
// XML and hands it to a backend: the system's toast notifier, or a stand-in in tests.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wintoast {

// showToast before a successful initialize (the value of E_ILLEGAL_METHOD_CALL).
inline constexpr HRESULT kErrorNotInitialized = static_cast<HRESULT>(0x8000000EL);

// What initialisation does about the Start-menu link that carries the app user model id.
enum class ShortcutPolicy {
  kIgnore,           // neither check nor create
  kRequireNoCreate,  // fail when the link is missing
  kRequireCreate,    // create the link when it is missing (default)
};

// Callbacks of one shown toast; the kit owns the handler from showToast on.
class IToastHandler {
 public:
  enum class DismissalReason { kUserCanceled = 0, kApplicationHidden = 1, kTimedOut = 2 };
  virtual ~IToastHandler() = default;
  virtual void ToastActivated() const = 0;
  virtual void ToastActivated(int action_index) const = 0;
  virtual void ToastDismissed(DismissalReason reason) const = 0;
  virtual void ToastFailed() const = 0;
};

class ToastTemplate {
 public:
  enum class Type { kText01 = 1, kText02 = 2, kText03 = 3 };  // number of text lines
  enum class Scenario { kDefault, kAlarm, kIncomingCall, kReminder };
  enum class Duration { kSystem, kShort, kLong };
  enum class AudioOption { kDefault, kSilent, kLoop };

  explicit ToastTemplate(Type type);
  // Lines are counted from 0; an index past the template's lines is ignored.
  void setTextField(const std::wstring& text, size_t index);
  void setScenario(Scenario scenario) { scenario_ = scenario; }
  void setDuration(Duration duration) { duration_ = duration; }
  void setAudioOption(AudioOption option) { audio_option_ = option; }
  void setAudioPath(const std::wstring& path) { audio_path_ = path; }

  size_t textFieldsCount() const { return texts_.size(); }
  const std::wstring& textField(size_t index) const { return texts_.at(index); }
  Scenario scenario() const { return scenario_; }
  Duration duration() const { return duration_; }
  AudioOption audioOption() const { return audio_option_; }
  const std::wstring& audioPath() const { return audio_path_; }

  // The toast XML document; every text is escaped.
  std::wstring toXml() const;

 private:
  std::vector<std::wstring> texts_;
  Scenario scenario_ = Scenario::kDefault;
  Duration duration_ = Duration::kSystem;
  AudioOption audio_option_ = AudioOption::kDefault;
  std::wstring audio_path_;
};

// Where the kit's calls end.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual HRESULT Initialize(const std::wstring& app_name, const std::wstring& app_user_model_id,
                             ShortcutPolicy policy) = 0;
  virtual HRESULT Show(const std::wstring& app_user_model_id, const std::wstring& xml) = 0;
};

// The system's toast notifier through the Windows Runtime, loaded at run time.
std::unique_ptr<Backend> MakeSystemBackend();

class WinToast {
 public:
  // The process's kit over the system backend.
  static WinToast* instance();

  explicit WinToast(std::unique_ptr<Backend> backend);
  WinToast(const WinToast&) = delete;
  WinToast& operator=(const WinToast&) = delete;

  void setAppName(const std::wstring& name);
  void setAppUserModelId(const std::wstring& id);
  // False (with the cause in `error`) when the name or id is missing or the backend refuses.
  bool initialize(ShortcutPolicy policy = ShortcutPolicy::kRequireCreate, HRESULT* error = nullptr);
  bool isInitialized() const;
  // The toast's id, or -1 (with the cause in `error`) when it was not shown or the kit is not
  // initialised. The handler is kept, shown or not, until the kit ends.
  int64_t showToast(const ToastTemplate& toast, std::unique_ptr<IToastHandler> handler, HRESULT* error = nullptr);

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<Backend> backend_;
  std::wstring app_name_;
  std::wstring app_user_model_id_;
  bool initialized_ = false;
  int64_t next_id_ = 0;
  std::vector<std::unique_ptr<IToastHandler>> handlers_;
};

}  // namespace wintoast

#include "wrapper/folder_chooser.h"

#include <algorithm>
#include <map>
#include <memory>

#include "base/command_line.h"
#include "base/desktop_start.h"
#include "base/guid.h"
#include "base/object_security.h"
#include "base/process.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "log/logger.h"
#include "wrapper/window_services.h"

namespace {

constexpr wchar_t kChannelPrefix[] = L"CorvaneFolderChoice-";
constexpr size_t kGuidUnits = 36;
// A path the window can take (it refuses longer ones) and its closing NUL: a message that does
// not fit is refused whole.
constexpr DWORD kMaxChoiceBytes = (MAX_PATH + 1) * sizeof(wchar_t);
// After a cancel, how long the system may take to finish the pipe's pending operation.
constexpr DWORD kCancelWaitMs = 5000;
// The longest stretch the window's messages wait while the chooser is out.
constexpr DWORD kPumpSliceMs = 200;

bool IsChannelName(const std::wstring& name) {
  const size_t prefix = std::char_traits<wchar_t>::length(kChannelPrefix);
  if (name.size() != prefix + kGuidUnits || name.compare(0, prefix, kChannelPrefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix), name.end(), [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f') || c == L'-';
  });
}

std::wstring PipePath(const std::wstring& name) { return L"\\\\.\\pipe\\" + name; }

// The pipe and its pending operation. The system writes into the OVERLAPPED and the buffer
// until the operation ends, so they live on the heap and are let go only once it has.
struct ChoiceChannel {
  base::ScopedHandle pipe;
  base::ScopedHandle event;
  OVERLAPPED overlapped{};
  bool pending = false;
  wchar_t buffer[kMaxChoiceBytes / sizeof(wchar_t)] = {};
};

void CloseChannel(std::unique_ptr<ChoiceChannel> channel) {
  if (!channel || !channel->pending) return;
  ::CancelIoEx(channel->pipe.get(), &channel->overlapped);
  if (::WaitForSingleObject(channel->event.get(), kCancelWaitMs) != WAIT_OBJECT_0) {
    // Freed under an operation the system may still finish, it would write into freed memory.
    LOG("folder choice: the pipe's operation did not end within {} ms of its cancel; its state is kept", kCancelWaitMs);
    (void)channel.release();
  }
}

enum class PumpEnd { kSignalled, kTimedOut, kOwnerGone, kQuit, kFailed };

// Waits for `event` while the window's messages go on (it paints, its timers run); ends early
// when the window is destroyed or the thread is asked to quit (the quit is posted again for the
// thread's own loop).
PumpEnd PumpUntil(HANDLE event, HWND owner, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (owner && !::IsWindow(owner)) return PumpEnd::kOwnerGone;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return PumpEnd::kTimedOut;
    const DWORD slice = static_cast<DWORD>(std::min<long long>(left, kPumpSliceMs));
    const DWORD woke = ::MsgWaitForMultipleObjectsEx(1, &event, slice, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0) return PumpEnd::kSignalled;
    if (woke == WAIT_TIMEOUT) continue;
    if (woke != WAIT_OBJECT_0 + 1) return PumpEnd::kFailed;
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        ::PostQuitMessage(static_cast<int>(message.wParam));
        return PumpEnd::kQuit;
      }
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
}

// Says why a wait for `what` ended without it.
void LogUnfinished(PumpEnd end, const char* what, std::chrono::milliseconds bound) {
  switch (end) {
    case PumpEnd::kTimedOut:
      LOG("folder choice: no {} within {} ms; no folder taken", what, bound.count());
      break;
    case PumpEnd::kOwnerGone:
      LOG("folder choice: the window closed while waiting for {}", what);
      break;
    case PumpEnd::kQuit:
      LOG("folder choice: the window's thread quit while waiting for {}", what);
      break;
    default:
      LOG("folder choice: the wait for {} failed: {}", what, ::GetLastError());
      break;
  }
}

// The window takes no input while the chooser's dialog is out, as under a dialog of its own: a
// second choice cannot start, and the card cannot change under the first.
class DisabledWindow {
 public:
  explicit DisabledWindow(HWND window) : window_(window && ::IsWindowEnabled(window) ? window : nullptr) {
    if (window_) ::EnableWindow(window_, FALSE);
  }
  ~DisabledWindow() {
    if (window_ && ::IsWindow(window_)) ::EnableWindow(window_, TRUE);
  }
  DisabledWindow(const DisabledWindow&) = delete;
  DisabledWindow& operator=(const DisabledWindow&) = delete;

 private:
  HWND window_;
};

// The path in a message of `bytes`: UTF-16 units closed by one NUL, none before it; nothing
// for any other message.
std::optional<std::wstring> ChoiceFrom(const wchar_t* units, DWORD bytes) {
  if (bytes == 0 || bytes % sizeof(wchar_t) != 0) {
    LOG("folder choice: refused an answer of {} bytes", bytes);
    return std::nullopt;
  }
  const size_t count = bytes / sizeof(wchar_t);
  std::wstring path(units, count - 1);
  if (units[count - 1] != L'\0' || path.find(L'\0') != std::wstring::npos) {
    LOG("folder choice: refused an answer that is not one closed text");
    return std::nullopt;
  }
  return path;
}

// What a wait that ended without its event gives the window: nothing more to do when the
// window is gone or its thread quits; else no answer, which the window tells the person.
std::optional<std::wstring> UnfinishedChoice(PumpEnd end) {
  if (end == PumpEnd::kOwnerGone || end == PumpEnd::kQuit) return std::wstring();
  return std::nullopt;
}

// The command the desktop's shell runs. The program's manifest asks for administrator, so
// started as it is the shell would raise the elevation prompt and the chooser would run elevated
// again; the system's command processor starts it with the invoker's rights instead. The shell's
// own environment reaches the chooser, not this process's.
std::wstring ChooserCommand(const std::wstring& exe, const std::wstring& channel, HWND owner) {
  const std::map<std::string, std::string> options{
      {kFolderChooserOption, WideToUtf8(channel)},
      {kFolderChooserOwnerOption, std::to_string(reinterpret_cast<uintptr_t>(owner))}};
  return L"/d /c set __COMPAT_LAYER=RunAsInvoker&& start \"\" " + QuoteArgument(exe) + BuildCommandLine(options);
}

std::optional<std::wstring> PickFolderAsDesktopUser(HWND owner) {
  const std::wstring exe = GetExePath();
  // The command processor would expand a "%name%" in the program's path into something else.
  if (exe.empty() || exe.find(L'%') != std::wstring::npos) {
    LOG("folder choice: this program's path cannot be handed to the chooser: {}", WideToUtf8(exe));
    return std::nullopt;
  }
  const std::wstring cmd = SystemProgramPath(L"cmd.exe");
  if (cmd.empty()) {
    LOG("folder choice: the system folder cannot be read");
    return std::nullopt;
  }
  const std::wstring name = kChannelPrefix + Utf8ToWide(NewGuidString());
  auto channel = std::make_unique<ChoiceChannel>();
  // Only this process and the desktop's logon session may reach it, the latter only to write.
  base::SharedObjectSecurity security(base::SharedObjectKind::kPipeWriter);
  channel->pipe.reset(::CreateNamedPipeW(
      PipePath(name).c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, kMaxChoiceBytes, 0,
      security.get()));
  if (!channel->pipe) {
    LOG("folder choice: pipe not made: {}", ::GetLastError());
    return std::nullopt;
  }
  channel->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!channel->event) {
    LOG("folder choice: event not made: {}", ::GetLastError());
    return std::nullopt;
  }
  channel->overlapped.hEvent = channel->event.get();
  if (::ConnectNamedPipe(channel->pipe.get(), &channel->overlapped)) {
    ::SetEvent(channel->event.get());
  } else if (const DWORD error = ::GetLastError(); error == ERROR_IO_PENDING) {
    channel->pending = true;
  } else if (error == ERROR_PIPE_CONNECTED) {
    ::SetEvent(channel->event.get());
  } else {
    LOG("folder choice: pipe not listening: {}", error);
    return std::nullopt;
  }

  const DisabledWindow disabled(owner);
  // The shell's process may take its bound to answer: the window goes on painting meanwhile.
  std::optional<PumpEnd> shell_wait_end;
  const ShellAnswerWait pump = [owner, &shell_wait_end](HANDLE answered, std::chrono::milliseconds bound) -> DWORD {
    const PumpEnd end = PumpUntil(answered, owner, bound);
    if (end == PumpEnd::kSignalled) return ERROR_SUCCESS;
    if (end == PumpEnd::kTimedOut) return ERROR_TIMEOUT;  // the start says so
    const DWORD error = end == PumpEnd::kFailed ? ::GetLastError() : static_cast<DWORD>(ERROR_CANCELLED);
    shell_wait_end = end;
    LogUnfinished(end, "the desktop shell's answer", bound);
    return error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_GEN_FAILURE);
  };
  if (const DWORD error = StartAsDesktopUser(cmd, ChooserCommand(exe, name, owner), L"", SW_HIDE, pump);
      error != ERROR_SUCCESS) {
    LOG("folder choice: the chooser was not started as the desktop's user ({}); no dialog shown here", error);
    CloseChannel(std::move(channel));
    return shell_wait_end ? UnfinishedChoice(*shell_wait_end) : std::nullopt;
  }
  const auto connect_wait = FolderChooserSeams::ConnectWait().Get();
  if (const PumpEnd end = PumpUntil(channel->event.get(), owner, connect_wait); end != PumpEnd::kSignalled) {
    LogUnfinished(end, "connection from the folder chooser", connect_wait);
    CloseChannel(std::move(channel));
    return UnfinishedChoice(end);
  }
  channel->pending = false;
  DWORD bytes = 0;
  if (!::GetOverlappedResult(channel->pipe.get(), &channel->overlapped, &bytes, FALSE) &&
      ::GetLastError() != ERROR_PIPE_CONNECTED) {
    LOG("folder choice: the chooser's connection failed: {}", ::GetLastError());
    return std::nullopt;
  }

  ::ResetEvent(channel->event.get());
  if (!::ReadFile(channel->pipe.get(), channel->buffer, kMaxChoiceBytes, nullptr, &channel->overlapped)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
      LOG("folder choice: the chooser's answer not read: {}", error);
      return std::nullopt;
    }
  }
  channel->pending = true;
  const auto choice_wait = FolderChooserSeams::ChoiceWait().Get();
  if (const PumpEnd end = PumpUntil(channel->event.get(), owner, choice_wait); end != PumpEnd::kSignalled) {
    LogUnfinished(end, "answer from the folder chooser", choice_wait);
    CloseChannel(std::move(channel));
    return UnfinishedChoice(end);
  }
  channel->pending = false;
  if (!::GetOverlappedResult(channel->pipe.get(), &channel->overlapped, &bytes, FALSE)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_MORE_DATA) {
      LOG("folder choice: refused an answer longer than {} bytes", kMaxChoiceBytes);
    } else if (error == ERROR_BROKEN_PIPE) {
      LOG("folder choice: the chooser ended without an answer");
    } else {
      LOG("folder choice: the chooser's answer not read: {}", error);
    }
    return std::nullopt;
  }
  return ChoiceFrom(channel->buffer, bytes);
}

// Whether this process may show the dialog: the person at the desktop already holds what it
// holds. Anyone may start this program with the chooser's options against a pipe of their own,
// and the manifest's administrator request would then give the dialog (its menus, its drag and
// drop, every shell extension's verbs) the administrator's rights; where the desktop's shell runs
// elevated too (no split token, or a system that reports every process elevated) as this
// process's own user, the person holds those rights already. A shell of another user (a standard
// user at the desktop, for whom an administrator typed a password) holds nothing of this
// process's account.
bool HoldsNoMoreThanTheShell() {
  TOKEN_ELEVATION own{};
  if (!ElevationSeams::ReadTokenElevation().Get()(&own)) {
    LOG("folder chooser: this process's elevation cannot be read ({}); no dialog shown", ::GetLastError());
    return false;
  }
  if (!own.TokenIsElevated) return true;
  DesktopShellToken shell;
  if (!FolderChooserSeams::ShellToken().Get()(&shell)) {
    LOG("folder chooser: elevated, and the desktop shell's token cannot be read ({}); no dialog shown",
        ::GetLastError());
    return false;
  }
  if (!shell.elevation.TokenIsElevated) {
    LOG("folder chooser: elevated while the desktop's shell is not; no dialog shown");
    return false;
  }
  std::wstring own_user;
  if (!ReadProcessTokenUser(::GetCurrentProcess(), &own_user)) {
    LOG("folder chooser: this process's user cannot be read ({}); no dialog shown", ::GetLastError());
    return false;
  }
  if (shell.user.empty() ||
      ::CompareStringOrdinal(own_user.c_str(), -1, shell.user.c_str(), -1, TRUE) != CSTR_EQUAL) {
    LOG("folder chooser: elevated as {} while the desktop's shell runs as {}; no dialog shown", WideToUtf8(own_user),
        WideToUtf8(shell.user));
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::wstring> PickFolder(HWND owner) {
  if (DesktopStartSeams::Elevated().Get()()) return PickFolderAsDesktopUser(owner);
  return FolderChooserSeams::Dialog().Get()(owner);
}

DWORD RunFolderChooser(const std::wstring& channel, uint64_t owner) {
  if (!IsChannelName(channel)) return ERROR_INVALID_NAME;
  if (!HoldsNoMoreThanTheShell()) return ERROR_ACCESS_DENIED;
  HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(owner));
  if (window && !::IsWindow(window)) window = nullptr;
  // Connected before the dialog shows: the window sees this run end, however it ends. The pipe's
  // maker may identify this process's user, nothing more.
  const base::ScopedHandle pipe(::CreateFileW(PipePath(channel).c_str(), FILE_WRITE_DATA | SYNCHRONIZE, 0, nullptr,
                                              OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                              nullptr));
  if (!pipe) return ::GetLastError();
  std::wstring path = FolderChooserSeams::Dialog().Get()(window);
  path.push_back(L'\0');
  const DWORD bytes = static_cast<DWORD>(path.size() * sizeof(wchar_t));
  DWORD written = 0;
  if (!::WriteFile(pipe.get(), path.data(), bytes, &written, nullptr)) return ::GetLastError();
  return written == bytes ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_WRITE_FAULT);
}

base::Seam<std::function<std::wstring(HWND)>>& FolderChooserSeams::Dialog() {
  static base::Seam<std::function<std::wstring(HWND)>> seam{std::function<std::wstring(HWND)>(&BrowseForFolder)};
  return seam;
}

base::Seam<std::function<BOOL(DesktopShellToken*)>>& FolderChooserSeams::ShellToken() {
  static base::Seam<std::function<BOOL(DesktopShellToken*)>> seam{
      std::function<BOOL(DesktopShellToken*)>(&ReadDesktopShellToken)};
  return seam;
}

base::Seam<std::chrono::milliseconds>& FolderChooserSeams::ConnectWait() {
  static base::Seam<std::chrono::milliseconds> seam{std::chrono::milliseconds(30000)};
  return seam;
}

base::Seam<std::chrono::milliseconds>& FolderChooserSeams::ChoiceWait() {
  static base::Seam<std::chrono::milliseconds> seam{std::chrono::milliseconds(30 * 60 * 1000)};
  return seam;
}

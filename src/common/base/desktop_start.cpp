#include "base/desktop_start.h"

// shellapi.h before shldisp.h: both then see the same name for the dispatch's start method.
#include <shellapi.h>
#include <objbase.h>
#include <oleauto.h>
#include <servprov.h>
#include <shlobj.h>
#include <exdisp.h>
#include <shldisp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/detached_thread.h"
#include "base/folder_trust.h"
#include "base/process.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "log/logger.h"

namespace {

// COM on this thread for the duration of one start; a thread that already has COM (in either
// model) keeps it.
class ComScope {
 public:
  ComScope() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

class Bstr {
 public:
  explicit Bstr(const std::wstring& text) : value_(::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { ::SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

VARIANT StringVariant(const Bstr& text) {
  VARIANT v;
  ::VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text.get();  // borrowed: the Bstr outlives the call
  return v;
}

HRESULT OrFail(HRESULT hr) { return FAILED(hr) ? hr : E_FAIL; }

// The desktop as the shell's automation lists it (COM must be set up on the thread): its window,
// and its automation object.
HRESULT FindShellDesktop(HWND* window, base::ComPtr<IDispatch>* desktop) {
  base::ComPtr<IShellWindows> windows;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                  windows.put_void());
  if (FAILED(hr) || !windows) return OrFail(hr);
  VARIANT empty;
  ::VariantInit(&empty);
  LONG found = 0;
  hr = windows->FindWindowSW(&empty, &empty, SWC_DESKTOP, &found, SWFO_NEEDDISPATCH, desktop->put());
  if (hr != S_OK || !*desktop) return OrFail(hr);
  *window = reinterpret_cast<HWND>(static_cast<LONG_PTR>(found));
  return S_OK;
}

// The shell's own process starts it: the desktop window's view hands out the shell's
// automation object, whose start runs in that process and so as the desktop's user.
HRESULT StartThroughDesktopShell(const DesktopStartRequest& request) {
  ComScope com;
  if (!com.usable()) return com.result();
  HWND window = nullptr;
  base::ComPtr<IDispatch> desktop;
  HRESULT hr = FindShellDesktop(&window, &desktop);
  if (FAILED(hr)) return hr;
  const auto provider = desktop.As<IServiceProvider>(IID_IServiceProvider);
  if (!provider) return E_NOINTERFACE;
  base::ComPtr<IShellBrowser> browser;
  hr = provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.put_void());
  if (FAILED(hr) || !browser) return OrFail(hr);
  base::ComPtr<IShellView> view;
  hr = browser->QueryActiveShellView(view.put());
  if (FAILED(hr) || !view) return OrFail(hr);
  base::ComPtr<IDispatch> background;
  hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.put_void());
  if (FAILED(hr) || !background) return OrFail(hr);
  const auto folder_view = background.As<IShellFolderViewDual>(IID_IShellFolderViewDual);
  if (!folder_view) return E_NOINTERFACE;
  base::ComPtr<IDispatch> application;
  hr = folder_view->get_Application(application.put());
  if (FAILED(hr) || !application) return OrFail(hr);
  const auto shell = application.As<IShellDispatch2>(IID_IShellDispatch2);
  if (!shell) return E_NOINTERFACE;

  const Bstr file(request.file), parameters(request.parameters), directory(request.directory), verb(L"open");
  VARIANT show;
  ::VariantInit(&show);
  show.vt = VT_I4;
  show.lVal = request.show;
  return shell->ShellExecute(file.get(), StringVariant(parameters), StringVariant(directory), StringVariant(verb),
                             show);
}

// The desktop window the shell's automation lists, with COM set up for the call.
HRESULT FindListedDesktop(HWND* window) {
  ComScope com;
  if (!com.usable()) return com.result();
  base::ComPtr<IDispatch> desktop;
  return FindShellDesktop(window, &desktop);
}

// Used only when not elevated: the user's own start, pages included.
DWORD StartDirectly(const DesktopStartRequest& request) {
  return StartThroughShell(request.file, request.parameters, request.directory, request.show, nullptr);
}

DWORD WaitBlocking(HANDLE answered, std::chrono::milliseconds bound) {
  switch (::WaitForSingleObject(answered, static_cast<DWORD>(bound.count()))) {
    case WAIT_OBJECT_0:
      return ERROR_SUCCESS;
    case WAIT_TIMEOUT:
      return ERROR_TIMEOUT;
    default:
      return ::GetLastError();
  }
}

// A hung shell process would hold a cross-process call for ever: the call runs on a thread of
// its own and the caller waits a bounded time. The state is shared, so a call that answers late
// writes into state nobody waits on any more. ERROR_SUCCESS with the call's answer in `hr`, or
// the error the wait ended with.
DWORD CallShellBounded(std::function<HRESULT()> call, const ShellAnswerWait& wait, HRESULT* hr) {
  struct Answer {
    std::mutex lock;
    std::optional<HRESULT> result;
    base::ScopedHandle answered{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  };
  auto answer = std::make_shared<Answer>();
  if (!answer->answered) return ::GetLastError();
  const int error = base::StartDetached([answer, call = std::move(call)] {
    const HRESULT result = call();
    std::lock_guard lock(answer->lock);
    answer->result = result;
    ::SetEvent(answer->answered.get());
  });
  if (error != 0) return ERROR_NOT_ENOUGH_MEMORY;
  const std::chrono::milliseconds bound = DesktopStartSeams::ShellWait().Get();
  const DWORD waited = wait ? wait(answer->answered.get(), bound) : WaitBlocking(answer->answered.get(), bound);
  std::lock_guard lock(answer->lock);
  // An answer that came as the wait ended is an answer.
  if (!answer->result) return waited == ERROR_SUCCESS ? static_cast<DWORD>(ERROR_TIMEOUT) : waited;
  *hr = *answer->result;
  return ERROR_SUCCESS;
}

// 0 for a 32- or 64-bit Windows program, else why it is none: a file that only looks like
// one (a renamed text, a DOS or 16-bit program) would reach the desktop process for nothing.
DWORD CheckRunnableImage(const std::wstring& file) {
  DWORD type = 0;
  if (!::GetBinaryTypeW(file.c_str(), &type)) {
    const DWORD error = ::GetLastError();
    return error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_BAD_EXE_FORMAT);
  }
  return type == SCS_32BIT_BINARY || type == SCS_64BIT_BINARY ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_BAD_EXE_FORMAT);
}

// The Win32 error a start the shell did not make is reported with: the shell's own where it
// gave one, else that this way of starting is not available.
DWORD ShellRefusalError(HRESULT hr) {
  if (FAILED(hr) && HRESULT_FACILITY(hr) == FACILITY_WIN32 && HRESULT_CODE(hr) != 0) {
    return static_cast<DWORD>(HRESULT_CODE(hr));
  }
  return ERROR_NOT_SUPPORTED;
}

}  // namespace

DWORD StartAsDesktopUser(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory,
                         uint8_t show, const ShellAnswerWait& wait) {
  if (file.empty()) return ERROR_FILE_NOT_FOUND;
  if (!IsUrl(file)) {
    // The shell's process does not say whether its start worked: a program that is not there,
    // or a file that is no program this system runs, is found here, as the usual start would
    // report it, and never reaches the desktop process.
    if (::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
    if (const DWORD error = CheckRunnableImage(file); error != ERROR_SUCCESS) {
      LOG("not a program this system runs: {} ({})", WideToUtf8(file), error);
      return error;
    }
  }
  const DesktopStartRequest request{file, parameters, directory.empty() ? WorkingFolderFor(file) : directory, show};
  if (!DesktopStartSeams::Elevated().Get()()) return DesktopStartSeams::Direct().Get()(request);

  HRESULT hr = E_FAIL;
  const auto through_shell = DesktopStartSeams::ThroughShell().Get();
  if (const DWORD error = CallShellBounded([through_shell, request] { return through_shell(request); }, wait, &hr);
      error != ERROR_SUCCESS) {
    // The shell may still start it: starting it here too could start it twice.
    if (error == ERROR_TIMEOUT) {
      LOG("desktop shell did not answer within {} ms for {}", DesktopStartSeams::ShellWait().Get().count(),
          WideToUtf8(file));
    } else {
      LOG("the wait for the desktop shell's answer for {} ended without it: {}", WideToUtf8(file), error);
    }
    return error;
  }
  // Anything but S_OK (S_FALSE too) is a start the shell did not make. It is not made here
  // either: from this process it would run as administrator, and a page or program would open
  // through the handlers the user registers for themselves.
  if (hr == S_OK) return ERROR_SUCCESS;
  LOG("desktop shell did not start {}: 0x{:08X}; not started as administrator", WideToUtf8(file),
      static_cast<uint32_t>(hr));
  return ShellRefusalError(hr);
}

BOOL ReadDesktopShellToken(DesktopShellToken* token) {
  HWND shell = DesktopStartSeams::ShellWindow().Get()();
  if (!shell) {
    if (!DesktopStartSeams::UnderWine().Get()()) {
      LOG("no desktop shell window; the window the shell's automation names is not taken for it");
      ::SetLastError(ERROR_NOT_FOUND);
      return FALSE;
    }
    // Wine's shell keeps no shell window: the desktop its automation lists, whose process is the
    // one a start through the shell runs in.
    auto found = std::make_shared<std::atomic<HWND>>(nullptr);
    const auto listed = DesktopStartSeams::ListedDesktop().Get();
    HRESULT hr = E_FAIL;
    if (const DWORD error = CallShellBounded(
            [found, listed] {
              HWND window = nullptr;
              const HRESULT result = listed(&window);
              *found = window;
              return result;
            },
            {}, &hr);
        error != ERROR_SUCCESS) {
      ::SetLastError(error);
      return FALSE;
    }
    shell = SUCCEEDED(hr) ? found->load() : nullptr;
  }
  DWORD pid = 0;
  if (!shell || !::GetWindowThreadProcessId(shell, &pid) || pid == 0) {
    ::SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  const base::ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return FALSE;
  // The number could have been taken by another process between the two calls: the window must
  // still belong to the process now held.
  DWORD held_pid = 0;
  if (!::GetWindowThreadProcessId(shell, &held_pid) || held_pid != pid) {
    ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return ReadProcessTokenElevation(process.get(), &token->elevation) &&
         ReadProcessTokenUser(process.get(), &token->user);
}

base::Seam<std::function<bool()>>& DesktopStartSeams::Elevated() {
  static base::Seam<std::function<bool()>> seam{std::function<bool()>(&IsProcessElevated)};
  return seam;
}

base::Seam<std::function<HRESULT(const DesktopStartRequest&)>>& DesktopStartSeams::ThroughShell() {
  static base::Seam<std::function<HRESULT(const DesktopStartRequest&)>> seam{
      std::function<HRESULT(const DesktopStartRequest&)>(&StartThroughDesktopShell)};
  return seam;
}

base::Seam<std::function<DWORD(const DesktopStartRequest&)>>& DesktopStartSeams::Direct() {
  static base::Seam<std::function<DWORD(const DesktopStartRequest&)>> seam{
      std::function<DWORD(const DesktopStartRequest&)>(&StartDirectly)};
  return seam;
}

base::Seam<std::chrono::milliseconds>& DesktopStartSeams::ShellWait() {
  static base::Seam<std::chrono::milliseconds> seam{std::chrono::milliseconds(15000)};
  return seam;
}

base::Seam<std::function<HWND()>>& DesktopStartSeams::ShellWindow() {
  static base::Seam<std::function<HWND()>> seam{std::function<HWND()>(&::GetShellWindow)};
  return seam;
}

base::Seam<std::function<HRESULT(HWND*)>>& DesktopStartSeams::ListedDesktop() {
  static base::Seam<std::function<HRESULT(HWND*)>> seam{std::function<HRESULT(HWND*)>(&FindListedDesktop)};
  return seam;
}

base::Seam<std::function<bool()>>& DesktopStartSeams::UnderWine() {
  static base::Seam<std::function<bool()>> seam{std::function<bool()>(&base::SystemRunsUnderWine)};
  return seam;
}

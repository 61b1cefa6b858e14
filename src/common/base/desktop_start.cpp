#include "base/desktop_start.h"

// shellapi.h before shldisp.h: both then see the same name for the dispatch's start method.
#include <shellapi.h>
#include <objbase.h>
#include <oleauto.h>
#include <servprov.h>
#include <shlobj.h>
#include <exdisp.h>
#include <shldisp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/detached_thread.h"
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

// The shell's own process starts it: the desktop window's view hands out the shell's
// automation object, whose start runs in that process and so as the desktop's user.
HRESULT StartThroughDesktopShell(const DesktopStartRequest& request) {
  ComScope com;
  if (!com.usable()) return com.result();
  base::ComPtr<IShellWindows> windows;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                  windows.put_void());
  if (FAILED(hr) || !windows) return OrFail(hr);
  VARIANT empty;
  ::VariantInit(&empty);
  LONG window = 0;
  base::ComPtr<IDispatch> desktop;
  hr = windows->FindWindowSW(&empty, &empty, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, desktop.put());
  if (hr != S_OK || !desktop) return OrFail(hr);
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

// Used only when not elevated: the user's own start, pages included.
DWORD StartDirectly(const DesktopStartRequest& request) {
  return StartThroughShell(request.file, request.parameters, request.directory, request.show, nullptr);
}

// A hung shell process would hold a cross-process call for ever: the call runs on a thread of
// its own and the caller waits a bounded time. The state is shared, so a call that answers late
// writes into state nobody waits on any more.
std::optional<HRESULT> AskShellBounded(const DesktopStartRequest& request) {
  struct Answer {
    std::mutex lock;
    std::condition_variable done;
    std::optional<HRESULT> result;
  };
  auto answer = std::make_shared<Answer>();
  const auto through_shell = DesktopStartSeams::ThroughShell().Get();
  const int error = base::StartDetached([answer, through_shell, request] {
    const HRESULT hr = through_shell(request);
    std::lock_guard lock(answer->lock);
    answer->result = hr;
    answer->done.notify_all();
  });
  if (error != 0) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  std::unique_lock lock(answer->lock);
  answer->done.wait_for(lock, DesktopStartSeams::ShellWait().Get(), [&] { return answer->result.has_value(); });
  return answer->result;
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
                         uint8_t show) {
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

  const std::optional<HRESULT> result = AskShellBounded(request);
  if (!result) {
    // The shell may still start it: starting it here too could start it twice.
    LOG("desktop shell did not answer within {} ms for {}", DesktopStartSeams::ShellWait().Get().count(),
        WideToUtf8(file));
    return ERROR_TIMEOUT;
  }
  // Anything but S_OK (S_FALSE too) is a start the shell did not make. It is not made here
  // either: from this process it would run as administrator, and a page or program would open
  // through the handlers the user registers for themselves.
  const HRESULT hr = *result;
  if (hr == S_OK) return ERROR_SUCCESS;
  LOG("desktop shell did not start {}: 0x{:08X}; not started as administrator", WideToUtf8(file),
      static_cast<uint32_t>(hr));
  return ShellRefusalError(hr);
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

#include <windows.h>

#include <delayimp.h>

#include <memory>
#include <thread>

#include "base/detached_thread.h"
#include "base/library_search.h"
#include "base/machine_environment.h"
#include "base/process_root_store.h"
#include "base/process_winsock.h"
#include "base/system_helpers.h"
#include "boot/initialize.h"
#include "boot/warm_up.h"
#include "global_config.h"
#include "impl/install.h"
#include "impl/reinstall.h"
#include "log/logger.h"
#include "product/installed_state.h"
#include "report/common_port_link.h"
#include "report/utils/device_id.h"
#include "wrapper/install_silent.h"
#include "wrapper/folder_chooser.h"
#include "wrapper/install_window.h"

namespace {

// The libraries Windows does not keep among its KnownDLLs are imported for binding on first
// call (the link takes delay-import libraries for them): the loader maps none of them before
// the program runs, and each is loaded by its full path in System32 when first called, never
// from the folder the installer was downloaded to, whether that happens before the search is
// limited below (a static initialiser) or on a Windows that does not honour the limit.
FARPROC WINAPI LoadDelayedFromSystem32(unsigned reason, PDelayLoadInfo info) {
  if (reason != dliNotePreLoadLibrary || !info) return nullptr;
  return reinterpret_cast<FARPROC>(base::LoadSystemLibrary(info->szDll));
}

DWORD library_search_error = ERROR_SUCCESS;

// Before every static initialiser (this priority runs first): from here on libraries loaded by
// name (COM servers, toasts, the probes, whatever a static initialiser loads) come from
// System32 only, never from the folder the installer was downloaded to. The load-config flags
// do the same for the static imports where Windows honours them.
__attribute__((constructor(101))) void LimitLibrarySearchFirst() {
  library_search_error = base::LimitLibrarySearchToSystem32();
}

// Made on first use, in the constructor below: a namespace-scope object could be initialised
// again after it.
base::AdoptedEnvironment& AdoptedEnvironmentAtStart() {
  static base::AdoptedEnvironment adopted;
  return adopted;
}

// Next, still before every static initialiser (the web client's starts Windows Sockets and the
// system's security packages): elevated, the machine-wide variables take the machine's values
// in this process, so that no path Windows expands from them (the sockets' providers, COM
// servers, what a child inherits) can be the user's. The log is not open yet: start-up logs it.
__attribute__((constructor(102))) void TakeMachineEnvironmentSecond() {
  AdoptedEnvironmentAtStart() = base::AdoptMachineEnvironment(IsProcessElevated());
}

void LogAdoptedEnvironment(const base::AdoptedEnvironment& adopted) {
  if (!adopted.elevated) return;
  std::string missing;
  for (const std::wstring& name : adopted.missing) missing += (missing.empty() ? "" : ", ") + WideToUtf8(name);
  LOG("environment: {} names take the machine's values; removed, no machine value: {}; key error {}; set error {}",
      adopted.taken, missing.empty() ? "none" : missing, adopted.key_error, adopted.set_error);
}

std::shared_ptr<InstallImpl> ChooseEngine(const std::shared_ptr<InstallWrapper>& front_end) {
  const std::weak_ptr<IInstallNotify> notify = front_end;
  if (!IsCvnInstalled()) {
    LOG("not install cvn");
    return std::make_shared<Install>(notify);
  }
  if (IsCvnFullyInstalled()) {
    LOG("already install fully cvn. no actual install");
    return nullptr;
  }
  if (GetGConfig().flags & kFlagTargetIsEngine) {
    LOG("alreay install engine. target is engine. no actual install");
    return nullptr;
  }
  return std::make_shared<Reinstall>(notify);
}

}  // namespace

// The delay-load helper's notification hook (read by the MinGW runtime's helper).
extern "C" {
extern PfnDliHook __pfnDliNotifyHook2;
PfnDliHook __pfnDliNotifyHook2 = LoadDelayedFromSystem32;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*command_line*/, int /*show*/) {
  // The folder chooser an elevated window started as the desktop's user: the dialog and the
  // path handed back, nothing else of the installer (no log, no instance mutex, no reports).
  if (const cmdline::parser& options = GetGConfig().cmd_parser; options.exist(kFolderChooserOption)) {
    return static_cast<int>(RunFolderChooser(options.get<std::wstring>(kFolderChooserOption),
                                             options.get<uint64_t>(kFolderChooserOwnerOption)));
  }
  // First of all, while this is the only thread: on a process's first open of a system store the
  // platform's certificate library may close a descriptor twice, and a number another thread was
  // handed in between would be closed under it. Start-up logs what the open cost.
  base::OpenRootStoreForProcess();
  // Before any other thread: the one start of Windows Sockets, kept to exit, so that no component's
  // start/end pair can bring the count to zero under another thread's sockets.
  const int winsock_error = base::StartWinsockForProcess();
  // The common layers' events and device id go to the reporter from the first line on, until
  // exit: threads left running after WinMain (the environment report) still use them.
  static const corvane_report::CommonPortLink common_port_link;
  StartWarmUp();
  // The configuration parsed the command line during static initialisation.
  if (!Initialize(instance)) {
    Uninitialize();
    // 0 for a refused second installer; a start-up that could not go on set its own code.
    return GetGConfig().exit_code;
  }
  if (library_search_error != ERROR_SUCCESS) {
    LOG("library search not limited to System32: error {}", library_search_error);
  }
  if (winsock_error != 0) LOG("windows sockets not started: error {}", winsock_error);
  LogAdoptedEnvironment(AdoptedEnvironmentAtStart());
  SaveSvid(ComputeDeviceId());
  if (const int error = base::StartDetached(&ReportEnvStatusThread); error != 0) {
    LOG("env status thread not started: error {}", error);
  }

  std::shared_ptr<InstallWrapper> front_end;
  if (GetGConfig().config.install_mode.value_or(0) == 2 && !IsCvnPartlyInstalled()) {
    LOG("Installed with silent mode");
    front_end = std::make_shared<InstallSilent>();
  } else {
    front_end = std::make_shared<InstallWindow>();
  }
  front_end->SetEngine(ChooseEngine(front_end));
  front_end->Exec();
  Uninitialize();

  const int exit_code = GetGConfig().exit_code;
  if (InstallWrapper::DetachedInstallThread()) {
    // An install thread still runs: static destruction must not run under it.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(exit_code));
  }
  front_end.reset();
  return exit_code;
}

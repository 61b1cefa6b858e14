/*
 * Runs the engine's OpenGL test program once and keeps its answer in the registry.
 * ReadOpenglDemoResult returns the stored value; when none is stored, it starts one detached
 * thread per object that runs RunOpenglChecker, and it answers kOpenglResultUnknown meanwhile.
 * RunOpenglChecker does nothing when the stored value is 0, when the program is missing, or when
 * its folder chain is refused. Otherwise it launches the program through the launcher seam without
 * administrators' rights and stores either the start error or the exit code. Seams let tests
 * replace the launcher and the 60 s wait.
 */
#include "probe/opengl_checker.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <thread>
#include <vector>

#include "base/detached_thread.h"
#include "base/folder_trust.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "log/logger.h"
#include "product/multi_inst.h"

namespace {

constexpr wchar_t kValueName[] = L"OpenglDemoResult";
constexpr wchar_t kCheckerExe[] = L"opengl_checker.exe";
constexpr ComponentKind kEngineKind = 1;

// Errors that only mean the program is not there; these are not logged.
bool PathMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_NETPATH ||
         error == ERROR_INVALID_NAME;
}

}  // namespace

CheckerRun LaunchUnelevatedHidden(const std::wstring& path, const std::wstring& folder,
                                  std::chrono::milliseconds wait) {
  CheckerRun run;
  // When no token comes, run keeps whatever MakeUserRightsToken put in start_error with finished
  // false; a 0 there reads to the caller as ended by us, and nothing is stored.
  const base::ScopedHandle token = base::MakeUserRightsToken(&run.start_error);
  if (!token) return run;
  // The path is quoted as the first token, so a path with spaces stays one argument.
  std::wstring command_line = fmt::format(L"\"{}\"", path);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessAsUserW(token.get(), path.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              folder.c_str(), &startup, &process)) {
    run.start_error = ::GetLastError();
    LOG("opengl checker not started: error {}", run.start_error);
    return run;
  }
  base::ScopedHandle process_handle(process.hProcess);
  base::ScopedHandle thread_handle(process.hThread);
  const DWORD waited = ::WaitForSingleObject(process_handle.get(), static_cast<DWORD>(wait.count()));
  // A timeout or a failed wait both end the process; finished stays false and start_error 0, which
  // RunOpenglChecker treats as no answer.
  if (waited != WAIT_OBJECT_0) {
    LOG("opengl checker still running after {} ms, ended", wait.count());
    ::TerminateProcess(process_handle.get(), ERROR_TIMEOUT);
    ::WaitForSingleObject(process_handle.get(), 5000);
    return run;
  }
  DWORD code = 0;
  // An exit code that cannot be read also leaves finished false.
  if (!::GetExitCodeProcess(process_handle.get(), &code)) return run;
  run.finished = true;
  run.exit_code = code;
  return run;
}

base::Seam<CheckerLauncher>& CheckerLauncherSeam() {
  static base::Seam<CheckerLauncher> seam(&LaunchUnelevatedHidden);
  return seam;
}

base::Seam<std::chrono::milliseconds>& CheckerWaitSeam() {
  static base::Seam<std::chrono::milliseconds> seam(std::chrono::seconds(60));
  return seam;
}

OpenglChecker::OpenglChecker(std::wstring env_key, std::function<std::wstring()> engine_folder)
    : env_key_(std::move(env_key)), engine_folder_(std::move(engine_folder)) {}

int32_t OpenglChecker::ReadOpenglDemoResult() {
  // The default is the unknown marker widened with its sign, so an absent value narrows back to
  // exactly -10240.
  const auto stored = static_cast<int32_t>(
      RegGetQword(HKEY_LOCAL_MACHINE, env_key_, kValueName, static_cast<uint64_t>(int64_t{kOpenglResultUnknown})));
  if (stored != kOpenglResultUnknown) return stored;
  // At most one start attempt per object; until a value is stored, later calls only return the
  // unknown marker.
  std::call_once(thread_once_, [this] {
    const int error = base::StartDetached([this] {
      std::call_once(run_once_, [this] { RunOpenglChecker(); });
      // Runs on the worker after the check, so tests can wait for it.
      if (after_run_) after_run_();
    });
    if (error != 0) LOG("opengl check not started: error {}", error);
  });
  return kOpenglResultUnknown;
}

int32_t OpenglChecker::RunOpenglChecker() {
  // The default of 1 means an absent value does not skip the run; only a stored 0 is taken as
  // final without running again.
  if (RegGetQword(HKEY_LOCAL_MACHINE, env_key_, kValueName, 1) == 0) return 0;
  const std::wstring folder = engine_folder_();
  std::wstring path = folder;
  // Example: "C:\eng" becomes "C:\eng\opengl_checker.exe"; an empty folder leaves the bare program
  // name.
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  path += kCheckerExe;
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (!PathMissing(error)) LOG("opengl checker status failed: {}", error);
    // This 0 is returned but not stored, so a later run looks again.
    return 0;
  }
  // Not run from a folder others could have put a program in; held until it has run, so no
  // level is renamed and replaced in between. Refused: no answer, as for a missing program.
  std::vector<base::ScopedHandle> held;
  if (const base::TrustVerdict verdict = base::JudgeFolderChain(folder, base::FolderUse::kContents, {}, &held);
      !verdict.ok()) {
    LOG("opengl checker not run, its folder is refused: {}, {}", verdict.Describe(), base::TrustErrorCode(verdict));
    return 0;
  }
  // Judged and held to the folder itself: a walk that found a level missing judged nothing
  // where the program is then started by its path.
  if (!base::WalkHeldTheFolder(held, folder)) {
    LOG("opengl checker not run, its folder is not there: {}", WideToUtf8(folder));
    return 0;
  }
  // The launcher and the wait are read from their seams at each run.
  const CheckerRun run = CheckerLauncherSeam().Get()(path, folder, CheckerWaitSeam().Get());
  if (run.start_error == 0 && !run.finished) return 0;  // ended by us: no answer to keep
  // A start error is stored as it stands, so the stored value holds either a start error or an
  // exit code. An exit code above the int32 range turns negative, e.g. 3000000000 becomes
  // -1294967296.
  const int32_t result = run.start_error != 0 ? static_cast<int32_t>(run.start_error)
                                              : static_cast<int32_t>(run.exit_code);
  // Sign-extended to 64 bits, so the 32-bit narrowing in ReadOpenglDemoResult gives the same value
  // back.
  RegSetQword(HKEY_LOCAL_MACHINE, env_key_, kValueName, static_cast<uint64_t>(static_cast<int64_t>(result)));
  return result;
}

namespace {
// Built on the first call; the engine folder is asked for again at every run.
OpenglChecker& ProcessChecker() {
  static OpenglChecker checker(MultiInst::GetInstance().GetEnvRegKey(),
                               [] { return MultiInst::GetInstance().GetComponentVersionDir(kEngineKind, false); });
  return checker;
}
}  // namespace

// Both free functions work on the one process checker.
int32_t ReadOpenglDemoResult() { return ProcessChecker().ReadOpenglDemoResult(); }
int32_t RunOpenglChecker() { return ProcessChecker().RunOpenglChecker(); }

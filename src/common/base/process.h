#pragma once
// Other processes: lookup by executable name, own module folder and stem, locale,
// per-process CPU share, and the ways the program starts other programs (none in this
// process's working folder).

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/scoped_handle.h"
#include "base/seam.h"

// Handles opened with PROCESS_ALL_ACCESS.
std::vector<base::ScopedHandle> OpenProcessesByName(const std::wstring& exe_name);
DWORD FindProcessIdByName(const std::wstring& exe_name);
std::wstring GetCurrentModuleDir();
std::wstring GetExeStem();
std::wstring GetUserCountryCode();
std::wstring GetUserLocaleName();

// One process's share of the machine's processor time. The first sample only sets the
// baseline, so a new sampler answers -1 until a second sample more than 250 ms later.
class ProcessCpuUsage {
 public:
  explicit ProcessCpuUsage(uint32_t process_id) : process_id_(process_id) {}
  int16_t Sample();

 private:
  uint64_t last_system_kernel_ = 0;
  uint64_t last_system_user_ = 0;
  uint64_t last_process_kernel_ = 0;
  uint64_t last_process_user_ = 0;
  int16_t percent_ = -1;
  uint64_t last_tick_ = 0;
  std::atomic<int32_t> busy_{0};
  uint32_t process_id_;
};

// The result of a wait that ended before the child did: the child's exit code is then
// unknown (it is still running), never STILL_ACTIVE passed off as one.
inline constexpr DWORD kProcessWaitTimedOut = ERROR_TIMEOUT;

// The working folder a started `file` gets, so that no program starts in this process's
// working folder (the user's downloads, for an installer): a program's own folder; for a URL
// the folder of the program its scheme opens with, else the system folder.
std::wstring WorkingFolderFor(const std::wstring& file);
// "scheme://..." rather than a path.
bool IsUrl(const std::wstring& file);

// Starts `file` without waiting; `directory` empty: WorkingFolderFor(file). 0 on success, else
// a Win32 error. With `process`, it receives the new process's handle when one was started.
// Elevated, a program is started by CreateProcessW on its quoted full path, inheriting no
// handles: the shell would resolve "open" through the merged class root, where a command the
// user's own processes may register under HKCU would run as administrator. Every elevated start
// here (StartProcess and RegisterComDll too) gives the program only the names an allow-list
// keeps (base::ElevatedChildEnvironment): the machine's values of the machine-wide names, PATH
// among them, and the user's own and the logon session's names; the user's key sets the rest.
// Their TEMP and TMP name a folder made afresh for that program under the private folders'
// parent, administrators only; without that folder nothing is started. Such a program runs in a
// job of its own (created suspended, put in the job, then resumed), which allows breakaway: a
// program started with CREATE_BREAKAWAY_FROM_JOB (a set-up starting the product at its end)
// leaves the job and goes on with the folder as its TEMP. The folder is removed without following
// links once the job has no process left and no program a member of the job started out of it
// still runs (set-up programs and uninstallers start a copy of themselves from their temp folder
// and end at once, and the copy still needs what it unpacked there); such a program found running
// counts as a member from then on, so that what it starts in turn keeps the folder too. A folder whose job cannot be had, or whose programs outlive the
// watch or this process, is left to the next start's RemoveRunLeftovers, which leaves it while
// they run (ChildTempFolderInUse). The exception
// is StartProcess (the self-update child: this program, which handles the user's temp at its own
// start), which keeps the user's. A URL or a path without a root is refused then
// (ERROR_BAD_PATHNAME). Not elevated, the shell starts it (a
// program's manifest may ask for elevation, which CreateProcessW cannot give).
DWORD ShellExecuteStart(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory,
                        uint8_t show, base::ScopedHandle* process);
// Always the shell's start ("open"), whatever this process's elevation: for starts made as the
// user (a page, a program of an unelevated process). `directory` as above.
DWORD StartThroughShell(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory,
                        uint8_t show, base::ScopedHandle* process);

struct ShellStartRequest {
  std::wstring file;
  std::wstring parameters;
  std::wstring directory;  // already filled in
  uint8_t show = SW_SHOWNORMAL;
};

struct ProgramStartSeams {
  // Whether this process runs elevated, which decides ShellExecuteStart's route.
  static base::Seam<std::function<bool()>>& Elevated();
  // The shell's start itself (ShellExecuteExW); 0 or a Win32 error, `process` as above.
  static base::Seam<std::function<DWORD(const ShellStartRequest&, base::ScopedHandle* process)>>& Shell();
  // The bound of the short waits for a child (ShellExecuteOpenWait, LaunchUnelevated): 5000 ms.
  // Tests on a starved machine lengthen it, where a program's start alone can take longer.
  static base::Seam<uint32_t>& ShortWaitMs();
  // Where an elevated start makes its child's own temp folder ("childtemp.<32 hexadecimal
  // digits>", administrators only): the private folders' parent. Empty with the error when there
  // is none; the program is then not started.
  static base::Seam<std::function<std::wstring(DWORD* error)>>& ChildTempParent();
  // How long, from its start, a child's job is watched for its temp folder's removal: 12 hours.
  // Past it the folder is left (a log line) to the next start's clean-up.
  static base::Seam<uint32_t>& ChildTempWatchMs();
  // Puts a child started suspended into its job (AssignProcessToJobObject): 0 or the Win32 error.
  // Refused (a process in a job on a Windows without nested jobs), the child still runs and its
  // temp folder is left to the next start's clean-up, a log line.
  static base::Seam<std::function<DWORD(HANDLE job, HANDLE process)>>& AssignToJob();
};
// A member of an elevated child's job: its process id and creation time (a FILETIME as one number).
struct ChildJobMember {
  uint32_t pid;
  uint64_t created;
};
// The file in an elevated child's temp folder that names its job's members, written as the job
// tells of them: one record of 16 bytes each, the process id (4 bytes, little-endian), 4 zero
// bytes, the creation time (8 bytes, little-endian). At most 1024 records are written or read.
inline constexpr wchar_t kChildJobMembersFile[] = L"job-members.bin";
// Whether the elevated child's temp folder `name`, in the folder `parent` holds (whose path is
// `parent_path`), is still used: a member its job file names still runs, or a program a member
// started out of the job does (its parent's process id, a creation time not before the parent's).
// A folder without that file: not in use. The file or the process list unreadable: in use.
bool ChildTempFolderInUse(HANDLE parent, const std::wstring& parent_path, const std::wstring& name);
// Waits for `process` to end: 0 with `exit_code` written, kProcessWaitTimedOut, or a Win32 error.
DWORD WaitForExit(HANDLE process, uint32_t* exit_code, uint32_t timeout_ms);
// 0 on success, else a Win32 error; kProcessWaitTimedOut when the wait ended first.
// `exit_code` is written only when waiting and the child has ended.
DWORD ShellExecuteOpen(const std::wstring& file, const std::wstring& parameters, uint32_t* exit_code, bool wait,
                       const std::wstring& directory, uint8_t show, uint32_t timeout_ms);
// The child's exit code (waiting up to 5 s), or a Win32 error; kProcessWaitTimedOut when the
// child is still running after the wait (callers that must tell this from an exit code of the
// same value use ShellExecuteOpen).
DWORD ShellExecuteOpenWait(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory);
// Runs a program, in its own folder, with the user's rights (base::MakeUserRightsToken); waits up to 5 s.
// kProcessWaitTimedOut when it is still running then (`exit_code` untouched).
DWORD LaunchUnelevated(const std::wstring& file, const std::wstring& parameters, int32_t* exit_code = nullptr);
// Starts a program in its own folder: the new process's handle (owned by the caller), or null
// with the system's error as the thread's last error. Never waits. Every start that fails here
// is logged with its error.
HANDLE StartProcess(const std::wstring& file, const std::wstring& parameters);
// The System32 folder, or empty when it cannot be read.
std::wstring SystemFolder();
// "<System32 folder>\<file_name>": a system program named by its full path, so that an
// elevated process never finds a planted one on its search path. Empty when the system
// folder cannot be read.
std::wstring SystemProgramPath(const std::wstring& file_name);
// Exit code of "regsvr32 /s", or -1 when it cannot start.
DWORD RegisterComDll(const std::wstring& dll_path);
// The command line RegisterComDll runs: regsvr32 by its System32 path, never by search path.
std::wstring RegisterComDllCommandLine(const std::wstring& dll_path);

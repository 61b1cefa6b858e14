#include "base/process.h"

#include "base/scoped_handle.h"

#include <shellapi.h>
#include <shlwapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/admin_folder.h"
#include "base/detached_thread.h"
#include "base/held_chain.h"
#include "base/machine_environment.h"
#include "base/no_follow_tree.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "base/user_rights.h"
#include "log/logger.h"
#include "product/product_names.h"

namespace {

// Every failed start says why in the log, whatever its caller makes of it. Gives the error,
// which is also left as the thread's last error.
DWORD LogStartFailure(const char* call, const std::wstring& file) {
  const DWORD error = ::GetLastError();
  LOG("{} failed for {}: error {}", call, WideToUtf8(file), error);
  ::SetLastError(error);
  return error;
}

uint64_t ToU64(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

std::wstring LocaleInfo(LCTYPE type) {
  wchar_t buffer[260] = {};
  if (::GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buffer, 260) == 0) return L"DEFAULT_VALUE";
  return buffer;
}

template <typename OnMatch>
void ForEachProcessNamed(const std::wstring& exe_name, OnMatch on_match) {
  const base::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (_wcsicmp(entry.szExeFile, exe_name.c_str()) == 0 && !on_match(entry.th32ProcessID)) break;
  }
}

// Asks for the user's chosen handler of a scheme (Windows 8 on; older systems refuse the flag).
constexpr ASSOCF kAssocIsProtocol = 0x00001000;

bool UrlScheme(const std::wstring& file, std::wstring* scheme) {
  const auto colon = file.find(L"://");
  if (colon == std::wstring::npos || colon < 2) return false;  // "C:\..." has a one-letter "scheme"
  for (size_t i = 0; i < colon; ++i) {
    const wchar_t c = file[i];
    if (!(iswalnum(c) || c == L'+' || c == L'-' || c == L'.')) return false;
  }
  if (scheme) *scheme = file.substr(0, colon);
  return true;
}

std::wstring ParentFolder(const std::wstring& path) {
  std::wstring folder = FolderOfPath(path);
  if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
  return folder;
}

std::wstring SchemeProgramFolder(const std::wstring& scheme) {
  for (const ASSOCF flags : {kAssocIsProtocol, static_cast<ASSOCF>(ASSOCF_NONE)}) {
    wchar_t program[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (::AssocQueryStringW(flags, ASSOCSTR_EXECUTABLE, scheme.c_str(), L"open", program, &size) == S_OK) {
      if (std::wstring folder = ParentFolder(program); !folder.empty()) return folder;
    }
  }
  return {};
}

// An elevated child's own temp folder: made afresh for the administrators alone, held while
// the child and what it starts may use it, removed (without following links) once they have ended.
class ChildTempFolder {
 public:
  ChildTempFolder() = default;
  ChildTempFolder(ChildTempFolder&& other) noexcept
      : path_(std::exchange(other.path_, std::wstring())), held_(std::move(other.held_)) {}
  ChildTempFolder& operator=(ChildTempFolder&&) = delete;
  ~ChildTempFolder() { Remove(); }

  DWORD Make() {
    DWORD error = ERROR_SUCCESS;
    const std::wstring parent = ProgramStartSeams::ChildTempParent().Get()(&error);
    if (parent.empty()) return error != ERROR_SUCCESS ? error : ERROR_PATH_NOT_FOUND;
    return base::CreateUniqueFolder(parent, product_names::kChildTempStem, base::FolderRights::kAdminOnly, &path_,
                                    &held_);
  }
  const std::wstring& path() const { return path_; }
  HANDLE held() const { return held_.get(); }
  // Leaves the folder for the next start's clean-up (the child's programs may still be using it).
  void Keep() {
    held_.reset();
    path_.clear();
  }
  void Remove() {
    if (path_.empty()) return;
    held_.reset();
    if (base::RemoveTreeNoFollow(path_)) {
      LOG("child's temp folder removed: {}", WideToUtf8(path_));
    } else {
      LOG("child's temp folder not wholly removed, the next start tries again: {}", WideToUtf8(path_));
    }
    path_.clear();
  }

 private:
  std::wstring path_;
  base::ScopedHandle held_;
};

// The job an elevated child with a temp folder of its own runs in, and the port the job tells
// its processes on. Every program the child starts (a set-up's copy of itself in its temp
// folder, an uninstaller's) is in it too: its temp folder is in use until the job has no process
// left, not merely until the child ends. A program started out of the job on purpose
// (CREATE_BREAKAWAY_FROM_JOB, as a set-up starts the product at its end so that it outlives the
// set-up) is let go: refused, that start would fail with access denied. Such a program inherits
// the folder as its TEMP, so it keeps the folder too (ProgramsUsingChildTemp).
struct ChildJob {
  base::ScopedHandle job;
  base::ScopedHandle port;
};

DWORD MakeChildJob(ChildJob* out) {
  ChildJob made;
  made.job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (!made.job) return ::GetLastError();
  // An extended limit: the basic information class refuses the flag (error 87).
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(made.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    return ::GetLastError();
  }
  made.port.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!made.port) return ::GetLastError();
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association = {};
  association.CompletionKey = made.job.get();
  association.CompletionPort = made.port.get();
  if (!::SetInformationJobObject(made.job.get(), JobObjectAssociateCompletionPortInformation, &association,
                                 sizeof(association))) {
    return ::GetLastError();
  }
  *out = std::move(made);
  return ERROR_SUCCESS;
}

// The job's processes still running; nullopt when the system does not say.
std::optional<DWORD> ActiveProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof(accounting),
                                   nullptr)) {
    return std::nullopt;
  }
  return accounting.ActiveProcesses;
}

// A process's creation time (a FILETIME as one number), 0 when it cannot be read.
uint64_t CreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return ToU64(created);
}

uint64_t Now() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return ToU64(now);
}

// The members a job's file names, and the records it holds at most: a set-up that starts more
// programs than that has the later ones' programs out of the job untracked (a log line).
constexpr size_t kMaxJobMembers = 1024;
constexpr size_t kMemberRecordBytes = 16;

// The running programs that use a child's temp folder, by what its job's members were: a member
// still running (the same process id and creation time), and a program started out of the job
// by a member (CREATE_BREAKAWAY_FROM_JOB), known by its parent's process id and a creation time
// not before that parent's (process ids are reused: while another process has a member's id,
// only a program started before it counts). The watch makes each program it finds a member, so
// that what it starts in turn counts too once it is seen while its starter runs. Each
// is open for waiting; at most `limit`. nullopt when the system's process list cannot be read.
std::optional<std::vector<base::ScopedHandle>> ProgramsUsingChildTemp(const std::vector<ChildJobMember>& members,
                                                                       size_t limit) {
  std::vector<base::ScopedHandle> users;
  if (members.empty()) return users;
  const base::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    LOG("the processes that may use a child's temp folder cannot be listed: error {}", ::GetLastError());
    return std::nullopt;
  }
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more && users.size() < limit;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    const auto named = [&](DWORD pid) {
      return std::any_of(members.begin(), members.end(), [pid](const ChildJobMember& m) { return m.pid == pid; });
    };
    if (entry.th32ProcessID == 0 || (!named(entry.th32ProcessID) && !named(entry.th32ParentProcessID))) continue;
    base::ScopedHandle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process || ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) continue;  // ended, or not ours
    const uint64_t created = CreationTime(process.get());
    if (created == 0) continue;
    const auto started_by = [&](const ChildJobMember& m) {
      if (m.pid != entry.th32ParentProcessID || created < m.created) return false;
      // The member's id may be another process's now, taken after the member ended: what that
      // one started came after it, and was never the member's.
      const base::ScopedHandle holder(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, m.pid));
      const uint64_t holder_created = holder ? CreationTime(holder.get()) : 0;
      return holder_created == 0 || holder_created == m.created || created < holder_created;
    };
    const bool uses = std::any_of(members.begin(), members.end(), [&](const ChildJobMember& m) {
      return (m.pid == entry.th32ProcessID && m.created == created) || started_by(m);
    });
    if (uses) users.push_back(std::move(process));
  }
  return users;
}

// The members of a child's job as its port names them (JOB_OBJECT_MSG_NEW_PROCESS), kept by the
// watch and written to the file kChildJobMembersFile in the child's temp folder, so that the
// next start's clean-up can tell the folder is still in use when this process has ended first.
// The file is held without write or delete sharing: the programs in the folder cannot change it.
class JobMembers {
 public:
  // `since`: the job's making, the creation time given a member that ended before it was asked.
  JobMembers(const ChildTempFolder& folder, uint64_t since) : since_(since) {
    base::HeldFolderChain chain;
    DWORD error = chain.OpenBelow(folder.held(), folder.path(), {}, false);
    if (error == ERROR_SUCCESS) {
      file_ = chain.CreateNewFile(kChildJobMembersFile, GENERIC_WRITE, FILE_SHARE_READ);
      if (!file_) error = ::GetLastError();
    }
    if (error != ERROR_SUCCESS) {
      LOG("the child's job members cannot be written down, a later start's clean-up cannot see who uses its "
          "temp folder: error {}",
          error);
    }
  }
  void Add(DWORD pid, uint64_t created) {
    const ChildJobMember member{pid, created};
    if (std::any_of(members_.begin(), members_.end(),
                    [&](const ChildJobMember& m) { return m.pid == pid && m.created == created; })) {
      return;
    }
    if (members_.size() >= kMaxJobMembers) {
      if (!full_) LOG("more than {} programs in a child's job, the later ones are not tracked", kMaxJobMembers);
      full_ = true;
      return;
    }
    members_.push_back(member);
    if (!file_) return;
    char record[kMemberRecordBytes] = {};
    for (int i = 0; i < 4; ++i) record[i] = static_cast<char>((pid >> (8 * i)) & 0xFF);
    for (int i = 0; i < 8; ++i) record[8 + i] = static_cast<char>((created >> (8 * i)) & 0xFF);
    DWORD written = 0;
    if (!::WriteFile(file_.get(), record, sizeof(record), &written, nullptr) || written != sizeof(record)) {
      LOG("the child's job members cannot be written down: error {}", ::GetLastError());
      file_.reset();
    }
  }
  // A process the port named: its creation time read now, or the job's making when it has ended.
  void AddById(DWORD pid) {
    const base::ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    const uint64_t created = process ? CreationTime(process.get()) : 0;
    Add(pid, created != 0 ? created : since_);
  }
  const std::vector<ChildJobMember>& list() const { return members_; }
  // Before the folder is removed or left.
  void Close() { file_.reset(); }

 private:
  uint64_t since_;
  base::ScopedHandle file_;
  std::vector<ChildJobMember> members_;
  bool full_ = false;
};

// How often the watch also reads the job's count: the system does not promise to deliver every
// message of a job's port.
constexpr DWORD kJobCountLookMs = 60000;

// Removes `temp` once the child's job has no process left and no program started out of it from
// a member still runs (ProgramsUsingChildTemp). The job's programs are not this process's to
// bound, so the watch is (from the start on): past it the folder stays for the next start's
// clean-up, which leaves it while those programs run (ChildTempFolderInUse).
void RemoveWhenJobEnds(ChildJob job, ChildTempFolder temp, ChildJobMember child, uint64_t since) {
  const uint32_t bound = ProgramStartSeams::ChildTempWatchMs().Get();
  const ULONGLONG deadline = ::GetTickCount64() + bound;
  auto shared = std::make_shared<std::pair<ChildJob, ChildTempFolder>>(std::move(job), std::move(temp));
  const int started = base::StartDetached([shared, bound, deadline, child, since] {
    const HANDLE job = shared->first.job.get();
    const HANDLE port = shared->first.port.get();
    ChildTempFolder& folder = shared->second;
    JobMembers members(folder, since);
    members.Add(child.pid, child.created);
    const auto leave = [&](const std::string& why) {
      LOG("{}, the child's temp folder is left for the next start: {}", why, WideToUtf8(folder.path()));
      members.Close();
      folder.Keep();
    };
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    // Each message also has the job's list read: where the port does not name new processes
    // (seen under Wine), a member is still known from the list while it runs.
    const auto take = [&] {
      if (message == JOB_OBJECT_MSG_NEW_PROCESS) members.AddById(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(detail)));
      constexpr DWORD kListed = 64;
      struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[kListed];
      } ids = {};
      ids.list.NumberOfAssignedProcesses = kListed;
      if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof(ids), nullptr)) {
        for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList && i < kListed; ++i) {
          members.AddById(static_cast<DWORD>(ids.list.ProcessIdList[i]));
        }
      }
    };
    for (;;) {
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) return leave(fmt::format("child's programs still running after {} ms", bound));
      const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kJobCountLookMs));
      if (::GetQueuedCompletionStatus(port, &message, &key, &detail, slice)) {
        take();
        if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) break;
        continue;
      }
      if (const DWORD error = ::GetLastError(); error != WAIT_TIMEOUT) {
        return leave(fmt::format("its programs' end cannot be watched: error {}", error));
      }
      if (ActiveProcesses(job) == DWORD{0}) break;
    }
    // The members the port named before the end and the watch has not read yet.
    for (size_t i = 0; i < kMaxJobMembers && ::GetQueuedCompletionStatus(port, &message, &key, &detail, 0); ++i) take();
    bool told = false;
    for (;;) {
      const std::optional<std::vector<base::ScopedHandle>> users =
          ProgramsUsingChildTemp(members.list(), MAXIMUM_WAIT_OBJECTS);
      if (!users) return leave("the programs started out of the child's job cannot be looked for");
      if (users->empty()) break;
      // What a program found here starts in turn (a product's engine, which goes on after the
      // product's window has closed) has the folder as its TEMP too: from now on the program
      // counts as a member, for this watch and in the file the next start reads.
      for (const base::ScopedHandle& user : *users) {
        if (const uint64_t created = CreationTime(user.get()); created != 0) members.Add(::GetProcessId(user.get()), created);
      }
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) {
        return leave(fmt::format("{} program(s) started out of the child's job still running after {} ms",
                                 users->size(), bound));
      }
      if (!told) {
        LOG("child's job has ended; {} program(s) it started out of the job still run, its temp folder stays "
            "until they end: {}",
            users->size(), WideToUtf8(folder.path()));
        told = true;
      }
      std::vector<HANDLE> handles;
      for (const base::ScopedHandle& user : *users) handles.push_back(user.get());
      const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kJobCountLookMs));
      if (::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, slice) == WAIT_FAILED) {
        return leave(fmt::format("the programs started out of the child's job cannot be waited for: error {}",
                                 ::GetLastError()));
      }
    }
    members.Close();
    folder.Remove();
  });
  if (started != 0) {
    LOG("child's temp folder left for the next start, no thread to watch its end: {}", started);
    shared->second.Keep();
  }
}

// Runs CreateProcessW with the environment an elevated start gives (ElevatedChildEnvironment),
// or this process's own when not elevated. `own_temp`: elevated, the child's TEMP and TMP name a
// folder of its own (ChildTempFolder), removed once the last program of the child's job, and
// the last it started out of the job, has ended (RemoveWhenJobEnds); a child that must keep the user's temp (this program itself, which
// handles it at start) passes false.
BOOL CreateChildProcess(bool elevated, bool own_temp, const wchar_t* application, wchar_t* command_line,
                        const wchar_t* folder, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  std::wstring environment;
  ChildTempFolder temp;
  DWORD flags = 0;
  if (elevated) {
    if (own_temp) {
      if (const DWORD error = temp.Make(); error != ERROR_SUCCESS) {
        LOG("not started, no temp folder of its own for the child: error {}", error);
        ::SetLastError(error);
        return FALSE;
      }
    }
    environment = base::ElevatedChildEnvironment(temp.path());
    if (environment.empty()) {
      const DWORD error = ::GetLastError() == ERROR_SUCCESS ? ERROR_NOT_ENOUGH_MEMORY : ::GetLastError();
      temp.Remove();
      ::SetLastError(error);
      return FALSE;
    }
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  ChildJob job;
  // The job's making: no member of it can have started before.
  const uint64_t since = Now();
  if (!temp.path().empty()) {
    if (const DWORD error = MakeChildJob(&job); error != ERROR_SUCCESS) {
      LOG("no job of its own for the child, its temp folder will be left for the next start: error {}", error);
    } else {
      // Into its job before its first instruction, so that nothing it starts escapes the job.
      flags |= CREATE_SUSPENDED;
    }
  }
  if (!::CreateProcessW(application, command_line, nullptr, nullptr, FALSE, flags,
                        elevated ? environment.data() : nullptr, folder, startup, info)) {
    const DWORD error = ::GetLastError();
    temp.Remove();
    ::SetLastError(error);
    return FALSE;
  }
  if (!job.job) {
    temp.Keep();
    return TRUE;
  }
  // A process already in a job (Windows 7 allows no nesting) cannot put its child in another: the
  // child still runs, in the job it inherited.
  const DWORD assign_error = ProgramStartSeams::AssignToJob().Get()(job.job.get(), info->hProcess);
  if (assign_error != ERROR_SUCCESS) {
    LOG("child not in a job of its own, its temp folder will be left for the next start: error {}", assign_error);
  }
  if (::ResumeThread(info->hThread) == static_cast<DWORD>(-1)) {
    const DWORD error = ::GetLastError();
    LOG("child started suspended could not be resumed, ended: error {}", error);
    ::TerminateProcess(info->hProcess, error);
    ::CloseHandle(info->hThread);
    ::CloseHandle(info->hProcess);
    *info = {};
    // It may not have ended yet: its folder is the next start's.
    temp.Keep();
    ::SetLastError(error);
    return FALSE;
  }
  if (assign_error != ERROR_SUCCESS) {
    temp.Keep();
  } else {
    const uint64_t created = CreationTime(info->hProcess);
    RemoveWhenJobEnds(std::move(job), std::move(temp), ChildJobMember{info->dwProcessId, created != 0 ? created : since},
                      since);
  }
  return TRUE;
}

}  // namespace

bool ChildTempFolderInUse(HANDLE parent, const std::wstring& parent_path, const std::wstring& name) {
  base::HeldFolderChain folder;
  if (folder.OpenBelow(parent, parent_path, {name}, false) != ERROR_SUCCESS) return false;
  const base::ScopedHandle file =
      folder.OpenExistingFile(kChildJobMembersFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!file) {
    // No file: a folder whose job was never had, or made before the file was written.
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return false;
    LOG("the job members of {} cannot be opened, the folder is kept: error {}", WideToUtf8(folder.path()), error);
    return true;
  }
  // The folder is the administrators' alone (made so, in the judged private parent): what the
  // file says was written by the watch or by an administrator's program. Bounded all the same.
  std::string bytes(kMaxJobMembers * kMemberRecordBytes, '\0');
  DWORD read = 0;
  if (!::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) {
    LOG("the job members of {} cannot be read, the folder is kept: error {}", WideToUtf8(folder.path()),
        ::GetLastError());
    return true;
  }
  std::vector<ChildJobMember> members;
  for (size_t at = 0; at + kMemberRecordBytes <= read; at += kMemberRecordBytes) {
    ChildJobMember member{0, 0};
    for (int i = 0; i < 4; ++i) member.pid |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    for (int i = 0; i < 8; ++i) member.created |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + 8 + i])) << (8 * i);
    members.push_back(member);
  }
  // The system's list unreadable: the folder is not known to be free.
  const std::optional<std::vector<base::ScopedHandle>> users = ProgramsUsingChildTemp(members, 1);
  return !users || !users->empty();
}

bool IsUrl(const std::wstring& file) { return UrlScheme(file, nullptr); }

std::wstring WorkingFolderFor(const std::wstring& file) {
  std::wstring scheme;
  if (UrlScheme(file, &scheme)) {
    if (std::wstring folder = SchemeProgramFolder(scheme); !folder.empty()) return folder;
    return SystemFolder();
  }
  return ParentFolder(file);
}

std::vector<base::ScopedHandle> OpenProcessesByName(const std::wstring& exe_name) {
  std::vector<base::ScopedHandle> handles;
  if (exe_name.empty()) return handles;
  ForEachProcessNamed(exe_name, [&](DWORD pid) {
    if (HANDLE process = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid)) handles.emplace_back(process);
    return true;
  });
  return handles;
}

DWORD FindProcessIdByName(const std::wstring& exe_name) {
  DWORD found = 0;
  ForEachProcessNamed(exe_name, [&](DWORD pid) {
    found = pid;
    return false;
  });
  return found;
}

std::wstring GetCurrentModuleDir() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&GetCurrentModuleDir), &module)) {
    return {};
  }
  wchar_t path[260] = {};
  if (::GetModuleFileNameW(module, path, 260) == 0) return {};
  std::wstring dir = FolderOfPath(path);
  while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return dir;
}

std::wstring GetExeStem() {
  std::wstring name = GetExeName();
  const auto dot = name.rfind(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  return name;
}

std::wstring GetUserCountryCode() { return LocaleInfo(LOCALE_SISO3166CTRYNAME); }

std::wstring GetUserLocaleName() { return LocaleInfo(LOCALE_SISO639LANGNAME) + L"-" + GetUserCountryCode(); }

int16_t ProcessCpuUsage::Sample() {
  int16_t result = percent_;
  // Only the caller that finds nobody else sampling does the work; the others take the last figure.
  if (busy_.fetch_add(1) != 0) {
    busy_.fetch_sub(1);
    return result;
  }
  if (::GetTickCount64() - last_tick_ > 250) {
    const base::ScopedHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, process_id_));
    FILETIME idle, kernel, user, created, exited, process_kernel, process_user;
    if (process && ::GetSystemTimes(&idle, &kernel, &user) &&
        ::GetProcessTimes(process.get(), &created, &exited, &process_kernel, &process_user)) {
      const uint64_t sk = ToU64(kernel), su = ToU64(user), pk = ToU64(process_kernel), pu = ToU64(process_user);
      if (last_tick_ != 0) {
        const uint64_t system = (sk + su) - (last_system_kernel_ + last_system_user_);
        const uint64_t busy = (pk + pu) - (last_process_kernel_ + last_process_user_);
        if (system != 0) {
          const auto share = static_cast<int64_t>(static_cast<double>(busy) * 100.0 / static_cast<double>(system));
          percent_ = static_cast<int16_t>(share & 0xFFFF);
        }
      }
      last_system_kernel_ = sk;
      last_system_user_ = su;
      last_process_kernel_ = pk;
      last_process_user_ = pu;
      last_tick_ = ::GetTickCount64();
      result = percent_;
    }
  }
  busy_.fetch_sub(1);
  return result;
}

namespace {

DWORD ShellStart(const ShellStartRequest& request, base::ScopedHandle* process) {
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_FLAG_NO_UI | (process ? SEE_MASK_NOCLOSEPROCESS : 0);
  info.lpVerb = L"open";
  info.lpFile = request.file.c_str();
  info.lpParameters = request.parameters.c_str();
  info.lpDirectory = request.directory.empty() ? nullptr : request.directory.c_str();
  info.nShow = request.show;
  if (!::ShellExecuteExW(&info)) return LogStartFailure("ShellExecuteExW", request.file);
  if (process) process->reset(info.hProcess);
  return ERROR_SUCCESS;
}

bool HasRoot(const std::wstring& path) {
  const bool drive = path.size() > 2 && iswalpha(path[0]) && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  return drive || path.rfind(L"\\\\", 0) == 0;
}

// The program itself, by the path given and nothing else: no search path, no association.
DWORD StartByFullPath(const ShellStartRequest& request, base::ScopedHandle* process) {
  if (!HasRoot(request.file) || IsUrl(request.file)) {
    LOG("not started, elevated starts take a program's full path: {}", WideToUtf8(request.file));
    return ERROR_BAD_PATHNAME;
  }
  std::wstring command_line = fmt::format(L"\"{}\"", request.file);
  if (!request.parameters.empty()) command_line += L" " + request.parameters;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = request.show;
  PROCESS_INFORMATION info = {};
  if (!CreateChildProcess(true, true, request.file.c_str(), command_line.data(),
                          request.directory.empty() ? nullptr : request.directory.c_str(), &startup, &info)) {
    return LogStartFailure("CreateProcessW", request.file);
  }
  const base::ScopedHandle thread(info.hThread);
  base::ScopedHandle started(info.hProcess);
  if (process) *process = std::move(started);
  return ERROR_SUCCESS;
}

ShellStartRequest MakeRequest(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory,
                              uint8_t show) {
  return ShellStartRequest{file, parameters, directory.empty() ? WorkingFolderFor(file) : directory, show};
}

}  // namespace

DWORD ShellExecuteStart(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory,
                        uint8_t show, base::ScopedHandle* process) {
  if (file.empty()) return ERROR_FILE_NOT_FOUND;
  const ShellStartRequest request = MakeRequest(file, parameters, directory, show);
  if (ProgramStartSeams::Elevated().Get()()) return StartByFullPath(request, process);
  return ProgramStartSeams::Shell().Get()(request, process);
}

DWORD StartThroughShell(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory,
                        uint8_t show, base::ScopedHandle* process) {
  if (file.empty()) return ERROR_FILE_NOT_FOUND;
  return ProgramStartSeams::Shell().Get()(MakeRequest(file, parameters, directory, show), process);
}

base::Seam<std::function<bool()>>& ProgramStartSeams::Elevated() {
  static base::Seam<std::function<bool()>> seam{std::function<bool()>(&IsProcessElevated)};
  return seam;
}

base::Seam<std::function<DWORD(const ShellStartRequest&, base::ScopedHandle*)>>& ProgramStartSeams::Shell() {
  static base::Seam<std::function<DWORD(const ShellStartRequest&, base::ScopedHandle*)>> seam{
      std::function<DWORD(const ShellStartRequest&, base::ScopedHandle*)>(&ShellStart)};
  return seam;
}

base::Seam<std::function<std::wstring(DWORD*)>>& ProgramStartSeams::ChildTempParent() {
  static base::Seam<std::function<std::wstring(DWORD*)>> seam{std::function<std::wstring(DWORD*)>([](DWORD* error) {
    return base::PrivateFoldersParent(std::wstring(product_names::kMaker) + L"\\" + product_names::kProduct,
                                      std::wstring(), error);
  })};
  return seam;
}

base::Seam<std::function<DWORD(HANDLE, HANDLE)>>& ProgramStartSeams::AssignToJob() {
  static base::Seam<std::function<DWORD(HANDLE, HANDLE)>> seam{std::function<DWORD(HANDLE, HANDLE)>(
      [](HANDLE job, HANDLE process) -> DWORD {
        return ::AssignProcessToJobObject(job, process) ? ERROR_SUCCESS : ::GetLastError();
      })};
  return seam;
}

base::Seam<uint32_t>& ProgramStartSeams::ChildTempWatchMs() {
  static base::Seam<uint32_t> seam{12u * 60u * 60u * 1000u};
  return seam;
}

base::Seam<uint32_t>& ProgramStartSeams::ShortWaitMs() {
  static base::Seam<uint32_t> seam{5000u};
  return seam;
}

DWORD WaitForExit(HANDLE process, uint32_t* exit_code, uint32_t timeout_ms) {
  const DWORD waited = ::WaitForSingleObject(process, timeout_ms);
  if (waited == WAIT_TIMEOUT) return kProcessWaitTimedOut;
  if (waited != WAIT_OBJECT_0) return ::GetLastError();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return ::GetLastError();
  if (exit_code) *exit_code = code;
  return ERROR_SUCCESS;
}

DWORD ShellExecuteOpen(const std::wstring& file, const std::wstring& parameters, uint32_t* exit_code, bool wait,
                       const std::wstring& directory, uint8_t show, uint32_t timeout_ms) {
  base::ScopedHandle process;
  const DWORD error = ShellExecuteStart(file, parameters, directory, show, wait ? &process : nullptr);
  if (error != ERROR_SUCCESS) return error;
  return process ? WaitForExit(process.get(), exit_code, timeout_ms) : ERROR_SUCCESS;
}

DWORD ShellExecuteOpenWait(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory) {
  uint32_t exit_code = 0;
  const DWORD error =
      ShellExecuteOpen(file, parameters, &exit_code, true, directory, SW_SHOWNORMAL, ProgramStartSeams::ShortWaitMs().Get());
  return error != ERROR_SUCCESS ? error : exit_code;
}

DWORD LaunchUnelevated(const std::wstring& file, const std::wstring& parameters, int32_t* exit_code) {
  if (file.empty() || !FileExists(file)) return ERROR_FILE_NOT_FOUND;
  DWORD make_error = ERROR_SUCCESS;
  const base::ScopedHandle restricted = base::MakeUserRightsToken(&make_error);
  if (!restricted) return make_error;

  std::wstring command_line = fmt::format(L"\"{}\" {}", file, parameters);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  const std::wstring folder = WorkingFolderFor(file);
  if (!::CreateProcessAsUserW(restricted.get(), file.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
    return LogStartFailure("CreateProcessAsUserW", file);
  }
  base::ScopedHandle process(info.hProcess);
  base::ScopedHandle thread(info.hThread);
  const DWORD waited = ::WaitForSingleObject(process.get(), ProgramStartSeams::ShortWaitMs().Get());
  if (waited == WAIT_TIMEOUT) return kProcessWaitTimedOut;
  if (waited != WAIT_OBJECT_0) return ::GetLastError();
  if (exit_code) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return ::GetLastError();
    *exit_code = static_cast<int32_t>(code);
  }
  return ERROR_SUCCESS;
}

HANDLE StartProcess(const std::wstring& file, const std::wstring& parameters) {
  std::wstring command_line = fmt::format(L"\"{}\" {}", file, parameters);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  const std::wstring folder = WorkingFolderFor(file);
  if (!CreateChildProcess(ProgramStartSeams::Elevated().Get()(), false, nullptr, command_line.data(),
                          folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
    LogStartFailure("CreateProcessW", file);
    return nullptr;
  }
  const base::ScopedHandle thread(process.hThread);
  return process.hProcess;
}

std::wstring SystemFolder() {
  wchar_t system_dir[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(system_dir, length);
}

std::wstring SystemProgramPath(const std::wstring& file_name) {
  const std::wstring folder = SystemFolder();
  return folder.empty() ? std::wstring() : folder + L"\\" + file_name;
}

std::wstring RegisterComDllCommandLine(const std::wstring& dll_path) {
  const std::wstring program = SystemProgramPath(L"regsvr32.exe");
  if (program.empty()) return {};
  return fmt::format(L"\"{}\" /s \"{}\"", program, dll_path);
}

DWORD RegisterComDll(const std::wstring& dll_path) {
  // The elevated process must not pick up a regsvr32 planted on its search path.
  std::wstring command_line = RegisterComDllCommandLine(dll_path);
  if (command_line.empty()) return static_cast<DWORD>(-1);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process = {};
  const std::wstring folder = SystemFolder();
  if (!CreateChildProcess(ProgramStartSeams::Elevated().Get()(), true, nullptr, command_line.data(),
                          folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
    LogStartFailure("CreateProcessW", command_line);
    return static_cast<DWORD>(-1);
  }
  base::ScopedHandle process_handle(process.hProcess);
  base::ScopedHandle thread_handle(process.hThread);
  ::WaitForSingleObject(process_handle.get(), INFINITE);
  DWORD code = static_cast<DWORD>(-1);
  ::GetExitCodeProcess(process_handle.get(), &code);
  return code;
}

#include "tool/auto_continue_install.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <system_error>

#include "base/bounded_json.h"
#include "base/admin_folder.h"
#include "base/command_line.h"
#include "base/entry_guard.h"
#include "base/folder_trust.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "log/logger.h"
#include "product/multi_inst.h"
#include "report/reporter.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"CorvaneInstaller";
constexpr wchar_t kTaskFolder[] = L"continue_install_task";
constexpr wchar_t kTaskFile[] = L"task.json";
constexpr int32_t kMaxCount = 2;

// Everyone else may read the task.
constexpr wchar_t kTaskSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)";

constexpr DWORD kMaxTaskBytes = 1 << 20;

class LocalSecurity {
 public:
  LocalSecurity() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(kTaskSddl, SDDL_REVISION_1, &descriptor, nullptr);
    descriptor_.reset(descriptor);
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor;
    attributes_.bInheritHandle = FALSE;
    DWORD size = sizeof(admins_);
    admins_ok_ = ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_, &size) != FALSE;
  }
  bool ok() const { return descriptor_.valid() && admins_ok_; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor_.get(), &present, &acl, &defaulted);
    return acl;
  }
  // The Administrators group as owner and the protected DACL, set on the file this process
  // has just made: an elevated process's default owner may be the user's own account, and the
  // reader trusts only files the administrators or the system own.
  bool Apply(HANDLE entry) const {
    return ::SetSecurityInfo(entry, SE_FILE_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                 PROTECTED_DACL_SECURITY_INFORMATION,
                             const_cast<BYTE*>(admins_), nullptr, dacl(), nullptr) == ERROR_SUCCESS;
  }

 private:
  base::ScopedLocalMemory descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
  BYTE admins_[SECURITY_MAX_SID_SIZE] = {};
  bool admins_ok_ = false;
};

// The task folder, opened without following a link and held without delete sharing, so it
// cannot be renamed or replaced while the handle is open. Invalid when it is missing, is a
// junction or link, or is no folder.
base::ScopedHandle OpenTaskFolder(const std::wstring& folder, DWORD access) {
  base::ScopedHandle handle =
      base::OpenEntryNoFollow(folder, access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  if (!handle) return handle;
  if (base::IsLinkOrUnknown(handle.get()) || !base::IsFolderEntry(handle.get())) {
    LOG("continue install task folder refused, not a plain folder: {}", WideToUtf8(folder));
    return base::ScopedHandle();
  }
  return handle;
}

bool DirectoryExists(const std::wstring& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

}  // namespace

json ContinueInstallTaskToJson(const ContinueInstallTask& task) {
  return json{{"count", task.count},
              {"installer_param", task.installer_param},
              {"display_name", task.display_name},
              {"timestamp", task.timestamp}};
}

ContinueInstallTask ContinueInstallTaskFromJson(const json& value) {
  const json& count = value.at("count");
  const json& timestamp = value.at("timestamp");
  if (!count.is_number_integer()) {
    throw json::type_error::create(302, std::string("count must be an integer, but is ") + count.type_name(), &count);
  }
  if (!timestamp.is_number_unsigned()) {
    throw json::type_error::create(302, std::string("timestamp must be unsigned, but is ") + timestamp.type_name(),
                                   &timestamp);
  }
  ContinueInstallTask task;
  task.count = count.get<int32_t>();
  task.installer_param = value.at("installer_param").get_ref<const std::string&>();
  task.display_name = value.at("display_name").get_ref<const std::string&>();
  task.timestamp = timestamp.get<uint32_t>();
  return task;
}

const wchar_t* ContinueInstallTaskSddl() { return kTaskSddl; }

std::wstring ContinueInstallTaskFolder(const std::wstring& data_root) {
  return (fs::path(data_root) / kTaskFolder).wstring();
}

void SaveContinueInstallTaskInfo(const ContinueInstallTask& task) {
  using auto_continue_install::SaveResult;
  auto report = [&task](SaveResult result) {
    auto_continue_install::report(2, result, task.installer_param, task.count, 0);
  };
  if (task.count > kMaxCount) {
    LOG("save continue install task limit! {} {}", task.count, kMaxCount + 1);
    report(SaveResult::kRefusedByLimit);
    return;
  }
  const std::wstring root = MultiInst::GetInstance().GetDataPath(true);
  if (!DirectoryExists(root)) {
    LOG("data dir not exist");
    report(SaveResult::kNoDataRoot);
    return;
  }
  LocalSecurity security;
  const std::wstring folder = ContinueInstallTaskFolder(root);
  const std::wstring path = (fs::path(folder) / kTaskFile).wstring();
  if (!security.ok()) {
    LOG("create continue install task dir fail {} {}", WideToUtf8(folder), ::GetLastError());
    report(SaveResult::kFailed);
    return;
  }
  // Made with its rights, or used only when the folder rule trusts it: a folder a user made
  // beforehand is refused, never taken over (a handle the user opened before would
  // keep the right to change its rights back). Held while the file is written.
  base::ScopedHandle folder_handle;
  if (const DWORD error = base::PrepareProductFolder(L"", folder, base::FolderRights::kProgramFiles, &folder_handle);
      error != ERROR_SUCCESS) {
    LOG("create continue install task dir fail {} {}", WideToUtf8(folder), error);
    report(SaveResult::kFailed);
    return;
  }
  // A file (or link) left by someone else is removed, not reused: the name itself goes, never
  // what a link points to, and the new file must be created afresh.
  ::DeleteFileW(path.c_str());
  const base::ScopedHandle file = base::OpenEntryNoFollow(path, GENERIC_WRITE | WRITE_DAC | WRITE_OWNER, 0,
                                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, security.attributes());
  if (!file) {
    // Logged, not reported: the report covers a task saved, refused or lost with its folder.
    const DWORD error = ::GetLastError();
    LOG("file save fail {}", WideToUtf8(path));
    LOG("task file open error {}", error);
    return;
  }
  if (!security.Apply(file.get())) {
    LOG("file save fail {} {}", WideToUtf8(path), ::GetLastError());
    report(SaveResult::kFailed);
    return;
  }
  const std::string text = ContinueInstallTaskToJson(task).dump(-1, ' ', false, json::error_handler_t::replace);
  DWORD written = 0;
  if (!::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    LOG("file save fail {} {}", WideToUtf8(path), ::GetLastError());
    report(SaveResult::kFailed);
    return;
  }
  LOG("save task info {}", WideToUtf8(path));
  report(SaveResult::kSaved);
}

std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo() {
  const std::wstring root = MultiInst::GetInstance().GetDataPath(false);
  if (!DirectoryExists(root)) return std::nullopt;
  const std::wstring folder = ContinueInstallTaskFolder(root);
  // The task decides what an elevated run installs: only a folder and file the system or the
  // administrators own, and nobody else may change, are read, each judged on the handle that
  // is then used (a file an administrator made may still be a user's to write).
  const base::ScopedHandle folder_handle = OpenTaskFolder(folder, FILE_LIST_DIRECTORY | READ_CONTROL);
  if (!folder_handle) return std::nullopt;
  if (const base::TrustVerdict verdict =
          base::JudgeHeldFolder(folder, folder_handle.get(), base::FolderUse::kContents);
      !verdict.ok()) {
    LOG("continue install task folder refused: {}", verdict.Describe());
    return std::nullopt;
  }
  const std::wstring path = (fs::path(folder) / kTaskFile).wstring();
  const base::ScopedHandle file =
      base::OpenEntryNoFollow(path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, OPEN_EXISTING);
  if (!file) return std::nullopt;
  if (base::IsLinkOrUnknown(file.get()) || base::IsFolderEntry(file.get())) {
    LOG("continue install task file refused: {}", WideToUtf8(path));
    return std::nullopt;
  }
  if (const base::TrustVerdict verdict = base::JudgeHeldFile(path, file.get()); !verdict.ok()) {
    LOG("continue install task file refused: {}", verdict.Describe());
    return std::nullopt;
  }
  LARGE_INTEGER size = {};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxTaskBytes) {
    LOG("continue install task file unreadable: {}", WideToUtf8(path));
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!text.empty() && (!::ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr) ||
                        read != text.size())) {
    LOG("continue install task file unreadable: {}", WideToUtf8(path));
    return std::nullopt;
  }
  ContinueInstallTask task;
  try {
    task = ContinueInstallTaskFromJson(base::ParseBoundedJson(text));
  } catch (const json::exception& e) {
    LOG("try get task info. parse json failed e:{}", e.what());
    return std::nullopt;
  }
  auto_continue_install::report(3, 1, task.installer_param, task.count, 0);
  return task;
}

void RemoveContinueInstallTask(const std::string& installer_param, int32_t count, int32_t extra_code) {
  RegDeleteValues(kRunKey, {kRunValue});
  const std::wstring root = MultiInst::GetInstance().GetDataPath(false);
  if (!DirectoryExists(root)) {
    LOG("data dir not exist");
    return;
  }
  const std::wstring folder = ContinueInstallTaskFolder(root);
  const std::wstring path = (fs::path(folder) / kTaskFile).wstring();
  // Held while the file goes, so the folder cannot be swapped for a junction in between.
  const base::ScopedHandle folder_handle = OpenTaskFolder(folder, FILE_LIST_DIRECTORY);
  if (!folder_handle || !FileExists(path)) {
    LOG("task file not exist");
    return;
  }
  DWORD code = 0;
  {
    // The entry itself goes (a planted link, never its target) when the handle closes.
    base::ScopedHandle file = base::OpenEntryNoFollow(
        path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE);
    if (!file) code = ::GetLastError();
  }
  LOG("remove continue install task file. path {} code {}", WideToUtf8(path), code);
  auto_continue_install::report(1, static_cast<int32_t>(code), installer_param, count, extra_code);
}

std::wstring AutoContinueLauncherCommand() {
  const std::wstring launcher =
      (fs::path(MultiInst::GetInstance().GetComponentDir(1, false)) / L"CorvaneLauncher.exe").wstring();
  const std::map<std::string, std::string> options = {
      {"auto-continue-install", "1"}, {"from", "9"}, {"launch-proc-name", "CorvaneInstaller.exe"}};
  return L"\"" + launcher + L"\" " + BuildCommandLine(options);
}

bool SetAutoContinueLauncher() {
  return RegSetString(HKEY_CURRENT_USER, kRunKey, kRunValue, AutoContinueLauncherCommand());
}

namespace auto_continue_install {

void report(int32_t action, int32_t result, const std::string& installer_param, int32_t count, int32_t extra_code) {
  std::string pkgname;
  try {
    pkgname = base::ParseBoundedJson(installer_param).at("app_id").get<std::string>();
  } catch (const json::exception& e) {
    LOG("auto continue install. report. parse json failed e:{}", e.what());
  }
  corvane_report::Reporter::Instance().Report("auto_continue_install", {{"action", std::to_string(action)},
                                    {"proc_name", WideToUtf8(GetExeStem())},
                                    {"result", std::to_string(result)},
                                    {"from_source", installer_param},
                                    {"count", std::to_string(count)},
                                    {"pkgname", pkgname},
                                    {"extra_code", std::to_string(extra_code)}});
}

}  // namespace auto_continue_install

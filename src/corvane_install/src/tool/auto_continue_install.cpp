#include "tool/auto_continue_install.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/command_line.h"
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

class LocalSecurity {
 public:
  LocalSecurity() {
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(kTaskSddl, SDDL_REVISION_1, &descriptor_, nullptr);
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~LocalSecurity() {
    if (descriptor_) ::LocalFree(descriptor_);
  }
  LocalSecurity(const LocalSecurity&) = delete;
  LocalSecurity& operator=(const LocalSecurity&) = delete;
  bool ok() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor_, &present, &acl, &defaulted);
    return acl;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Sets the protected DACL on an existing entry, dropping whatever a user put there.
bool RestrictEntry(const std::wstring& path, const LocalSecurity& security) {
  std::wstring mutable_path = path;
  return ::SetNamedSecurityInfoW(mutable_path.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 security.dacl(), nullptr) == ERROR_SUCCESS;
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
  if (task.count > kMaxCount) {
    LOG("save continue install task limit! {} {}", task.count, kMaxCount + 1);
    auto_continue_install::report(2, 1, task.installer_param, task.count, 0);
    return;
  }
  const std::wstring root = MultiInst::GetInstance().GetDataPath(true);
  if (!DirectoryExists(root)) {
    LOG("data dir not exist");
    auto_continue_install::report(2, 2, task.installer_param, task.count, 0);
    return;
  }
  LocalSecurity security;
  const std::wstring folder = ContinueInstallTaskFolder(root);
  const std::wstring path = (fs::path(folder) / kTaskFile).wstring();
  if (!security.ok() ||
      (!::CreateDirectoryW(folder.c_str(), security.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS) ||
      !DirectoryExists(folder) || !RestrictEntry(folder, security)) {
    LOG("create continue install task dir fail {} {}", WideToUtf8(folder), ::GetLastError());
    auto_continue_install::report(2, 0, task.installer_param, task.count, 0);
    return;
  }
  // A file left by someone else keeps its own permissions when truncated: make a new one.
  ::DeleteFileW(path.c_str());
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    LOG("file save fail {}", WideToUtf8(path));
    return;
  }
  const std::string text = ContinueInstallTaskToJson(task).dump(-1, ' ', false, json::error_handler_t::replace);
  DWORD written = 0;
  const bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  ::CloseHandle(file);
  if (!ok) {
    LOG("file save fail {}", WideToUtf8(path));
    return;
  }
  LOG("save task info {}", WideToUtf8(path));
  auto_continue_install::report(2, 1, task.installer_param, task.count, 0);
}

std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo() {
  const std::wstring root = MultiInst::GetInstance().GetDataPath(false);
  if (!DirectoryExists(root)) return std::nullopt;
  std::ifstream in(fs::path(ContinueInstallTaskFolder(root)) / kTaskFile, std::ios::binary);
  if (!in) return std::nullopt;
  ContinueInstallTask task;
  try {
    task = ContinueInstallTaskFromJson(json::parse(in));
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
  const std::wstring path = (fs::path(ContinueInstallTaskFolder(root)) / kTaskFile).wstring();
  if (!FileExists(path)) {
    LOG("task file not exist");
    return;
  }
  const DWORD code = ::DeleteFileW(path.c_str()) ? 0 : ::GetLastError();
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
    pkgname = json::parse(installer_param).at("app_id").get<std::string>();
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

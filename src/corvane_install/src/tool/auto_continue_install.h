#pragma once
// The continue-install task: a file under the data root plus a Run entry for the store's
// launcher, so an install interrupted during the store's device check resumes on the next
// logon with the same install source.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct ContinueInstallTask {
  int32_t count = 0;
  std::string installer_param;  // the install source to resume with (JSON text)
  std::string display_name;
  uint32_t timestamp = 0;
};

nlohmann::json ContinueInstallTaskToJson(const ContinueInstallTask& task);
// All four members are required with their types; throws the JSON library's errors otherwise.
ContinueInstallTask ContinueInstallTaskFromJson(const nlohmann::json& value);

// A task whose count is above 2 is refused. Every outcome is reported (SaveResult). The folder
// and file are made afresh or taken over (owner: Administrators, protected DACL), never
// through a junction or link.
void SaveContinueInstallTaskInfo(const ContinueInstallTask& task);
// Nothing unless the folder and file are plain entries owned by the system or the
// Administrators group.
std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo();
// Removes the Run entry and the task file.
void RemoveContinueInstallTask(const std::string& installer_param, int32_t count, int32_t extra_code);
bool SetAutoContinueLauncher();

// The task file's path under a data root.
std::wstring ContinueInstallTaskFolder(const std::wstring& data_root);
// The permissions the task folder and file get (SDDL): only the system and administrators may
// change them, since a later elevated run takes its install source from there.
const wchar_t* ContinueInstallTaskSddl();
// The Run entry's data: the quoted launcher path and its options.
std::wstring AutoContinueLauncherCommand();

namespace auto_continue_install {

// The "result" of a save report (action 2). Frozen: the values are read by the dashboards.
enum SaveResult : int32_t {
  kFailed = 0,          // any other error: folder, file or write
  kSaved = 1,
  kNoDataRoot = 2,
  kRefusedByLimit = 3,  // count above 2: nothing written
};

// Event "auto_continue_install" through the reporter.
void report(int32_t action, int32_t result, const std::string& installer_param, int32_t count, int32_t extra_code);

}  // namespace auto_continue_install

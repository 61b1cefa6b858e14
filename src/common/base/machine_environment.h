#pragma once
// The environment of an elevated process: its own, and the one it gives the programs it starts.
//
// An elevated process of the desktop's account starts with its user's environment, which the
// user's own key (HKCU\Environment) fills and where a user's value wins over the machine's.
// Windows expands "%SystemRoot%" and the like from the process's own variables where it keeps
// a library's path as expandable text (the sockets' providers, COM servers), so a user's
// SystemRoot would have the elevated process load that user's copy of a system library. When
// elevated, the process therefore takes the machine's value of every name that names a system
// or machine-wide place or that the system's own loaders read, before anything is loaded, and
// gives a started program only the names listed here.

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace base {

struct EnvironmentVariable {
  std::wstring name;
  std::wstring value;
};

// The machine's value of every machine-wide name, resolved from the machine alone:
// SystemRoot, windir and SystemDrive from the system's Windows folder, ComSpec as the system
// folder's cmd.exe; ProgramData, ALLUSERSPROFILE, ProgramFiles, ProgramFiles(x86), ProgramW6432,
// CommonProgramFiles, CommonProgramFiles(x86), CommonProgramW6432 and PUBLIC from the system's
// known folders; and every other name the machine's Session Manager\Environment key sets (Path,
// PATHEXT, PSModulePath, DriverData, ...), its references resolved from the names above and that
// key, one level down. Never the user's own names (IsUsersOwnVariable), whatever the key says.
struct MachineEnvironment {
  std::vector<EnvironmentVariable> variables;
  // Machine-wide names whose machine value could not be had (the system's error is logged by
  // the caller): a process or program that would get them gets none.
  std::vector<std::wstring> missing;
  // ERROR_SUCCESS, or why the Session Manager key could not be read (its names are then missing).
  DWORD key_error = ERROR_SUCCESS;
};
MachineEnvironment ReadMachineEnvironment();

// The names that are the user's own by design and stay the user's even when elevated: TEMP,
// TMP, USERNAME, USERPROFILE, APPDATA, LOCALAPPDATA, HOMEDRIVE, HOMEPATH (any case).
bool IsUsersOwnVariable(std::wstring_view name);

// What AdoptMachineEnvironment did, for start-up to log once the log is open.
struct AdoptedEnvironment {
  bool elevated = false;
  size_t taken = 0;                  // names set to the machine's value
  std::vector<std::wstring> missing; // machine-wide names removed, their machine value unknown
  DWORD key_error = ERROR_SUCCESS;
  DWORD set_error = ERROR_SUCCESS;   // the first refusal of the system to set or remove a name
};

// The start-up step, run before the program's first socket, COM object, library or child:
// elevated, every machine-wide name takes its machine value in this process (both the system's
// copy and the C runtime's), a name whose value cannot be had is removed, and so are the names
// that make a runtime load a library its author names (COR_ENABLE_PROFILING, COR_PROFILER*,
// CORECLR_*, DOTNET_*, COMPlus_*, __COMPAT_LAYER). The user's own names and every other name
// stay as they are. Not elevated, nothing changes.
AdoptedEnvironment AdoptMachineEnvironment(bool elevated);

// The environment block an elevated process starts a program with, built from an allow-list:
// the machine-wide names with the machine's values (ReadMachineEnvironment), and from this
// process's own environment only the user's own names and those of the logon session
// (COMPUTERNAME, USERDOMAIN, USERDOMAIN_ROAMINGPROFILE, LOGONSERVER, SESSIONNAME, CLIENTNAME,
// HOMESHARE); sorted as Windows keeps a block. Any other name, whoever set it, is left out.
// With `temp_folder`, TEMP and TMP name it instead of the user's temp: set-up programs unpack
// and load code from their temp folder, which every program of the user could write.
std::wstring ElevatedChildEnvironment(const std::wstring& temp_folder = {});

}  // namespace base

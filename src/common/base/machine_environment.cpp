/*
 * Builds the environment an elevated process should use from machine-wide sources only: the
 * kernel's system folders, the shell's known folders and the machine's environment registry key,
 * with %NAME% references resolved against those alone. ReadMachineEnvironment gathers them in that
 * order, and each source that cannot be read is recorded as a missing name rather than guessed.
 * AdoptMachineEnvironment rewrites this process's own variables from that result and then removes
 * variables that steer what loads. ElevatedChildEnvironment instead builds a sorted environment
 * block for a child. That block keeps only the user's own and session variables from this process,
 * and only where the machine sets none.
 */
#include "base/machine_environment.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <memory>
#include <optional>

#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "log/logger.h"

namespace base {
namespace {

// Case-insensitive ordinal comparison with no locale involved, so "Path" and "PATH" match on every
// machine.
bool SameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The same case-blind ordinal order, used to sort a block: "path" comes before "TEMP".
bool NameBefore(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_LESS_THAN;
}

bool OneOf(std::wstring_view name, std::initializer_list<std::wstring_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::wstring_view listed) { return SameName(name, listed); });
}

// "NAME=value" -> NAME; the per-drive folders ("=C:=C:\x") keep their leading '='.
std::wstring_view VariableName(std::wstring_view entry) {
  // The search starts at index 1 so a leading '=' stays in the name: "=C:=C:\x" gives "=C:",
  // "PATH=a" gives "PATH", and an entry with no later '=' is its own name.
  const size_t equals = entry.find(L'=', 1);
  return equals == std::wstring_view::npos ? entry : entry.substr(0, equals);
}

// What makes a program load code from wherever the variable's author says (the .NET runtime's
// profiler and its switches) or behave as on another system (the compatibility layer).
bool SteersWhatLoads(std::wstring_view name) {
  if (OneOf(name, {L"COR_ENABLE_PROFILING", L"__COMPAT_LAYER"})) return true;
  // Prefixes are compared case-blind too, so "dotnet_x" matches "DOTNET_".
  for (const std::wstring_view prefix : {L"COR_PROFILER", L"CORECLR_", L"DOTNET_", L"COMPlus_"}) {
    if (name.size() >= prefix.size() && SameName(name.substr(0, prefix.size()), prefix)) return true;
  }
  return false;
}

// Set by the system at logon for the session; they name no place anything is loaded from.
bool IsSessionVariable(std::wstring_view name) {
  return OneOf(name, {L"COMPUTERNAME", L"USERDOMAIN", L"USERDOMAIN_ROAMINGPROFILE", L"LOGONSERVER", L"SESSIONNAME",
                      L"CLIENTNAME", L"HOMESHARE"});
}

// With kKnownFolderNames these are the fixed names: the key can never set them, and Expand never
// looks them up in the key.
const wchar_t* const kSystemFolderNames[] = {L"SystemRoot", L"windir", L"SystemDrive", L"ComSpec"};

struct KnownFolderName {
  const wchar_t* name;
  const KNOWNFOLDERID* folder;
};
// Two names may name one folder (ProgramData and ALLUSERSPROFILE); each is read and set on its
// own.
const KnownFolderName kKnownFolderNames[] = {
    {L"ProgramData", &FOLDERID_ProgramData},
    {L"ALLUSERSPROFILE", &FOLDERID_ProgramData},
    {L"ProgramFiles", &FOLDERID_ProgramFiles},
    {L"ProgramFiles(x86)", &FOLDERID_ProgramFilesX86},
    {L"ProgramW6432", &FOLDERID_ProgramFilesX64},
    {L"CommonProgramFiles", &FOLDERID_ProgramFilesCommon},
    {L"CommonProgramFiles(x86)", &FOLDERID_ProgramFilesCommonX86},
    {L"CommonProgramW6432", &FOLDERID_ProgramFilesCommonX64},
    {L"PUBLIC", &FOLDERID_Public},
};

bool IsFixedName(std::wstring_view name) {
  for (const wchar_t* fixed : kSystemFolderNames) {
    if (SameName(name, fixed)) return true;
  }
  for (const KnownFolderName& known : kKnownFolderNames) {
    if (SameName(name, known.name)) return true;
  }
  return false;
}

// Only a drive-letter path such as "C:\Windows" passes; a UNC or relative path, or one still
// holding a '%' reference, counts as unreadable.
bool IsFullPath(const std::wstring& path) {
  return path.size() >= 3 && iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\' &&
         path.find(L'%') == std::wstring::npos;
}

// SystemRoot, windir, SystemDrive and ComSpec, from the kernel's own record of the system's folders.
void AddSystemFolderNames(MachineEnvironment* machine) {
  wchar_t windows[MAX_PATH] = {};
  // The result is the length without the null when it fits, else the size needed, hence the <
  // MAX_PATH check.
  const UINT windows_length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (windows_length > 0 && windows_length < MAX_PATH && IsFullPath(windows)) {
    const std::wstring folder(windows, windows_length);
    machine->variables.push_back({L"SystemRoot", folder});
    machine->variables.push_back({L"windir", folder});
    // The drive part of the Windows folder: "C:\Windows" gives "C:".
    machine->variables.push_back({L"SystemDrive", folder.substr(0, 2)});
  } else {
    machine->missing.insert(machine->missing.end(), {L"SystemRoot", L"windir", L"SystemDrive"});
  }
  wchar_t system[MAX_PATH] = {};
  const UINT system_length = ::GetSystemDirectoryW(system, MAX_PATH);
  if (system_length > 0 && system_length < MAX_PATH && IsFullPath(system)) {
    // ComSpec is built from System32 and is never read from a variable.
    machine->variables.push_back({L"ComSpec", std::wstring(system, system_length) + L"\\cmd.exe"});
  } else {
    machine->missing.emplace_back(L"ComSpec");
  }
}

struct TaskMemory {
  void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};

void AddKnownFolderNames(MachineEnvironment* machine) {
  for (const KnownFolderName& known : kKnownFolderNames) {
    wchar_t* found = nullptr;
    // KF_FLAG_DONT_VERIFY returns the path without checking that the folder exists. The owner
    // frees the text on every way out, and a null from a failed call is not freed.
    const HRESULT result = ::SHGetKnownFolderPath(*known.folder, KF_FLAG_DONT_VERIFY, nullptr, &found);
    const std::unique_ptr<wchar_t, TaskMemory> owner(found);
    if (SUCCEEDED(result) && found && IsFullPath(found)) {
      machine->variables.push_back({known.name, found});
    } else {
      machine->missing.emplace_back(known.name);
    }
  }
}

constexpr wchar_t kMachineEnvironmentKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

struct KeyValue {
  std::wstring name;
  std::wstring text;
  bool expandable = false;
};

// Every text value of the machine's environment key.
DWORD ReadMachineKey(std::vector<KeyValue>* values) {
  ScopedRegKey key;
  // KEY_WOW64_64KEY reads the 64-bit view even from a 32-bit process.
  if (const LSTATUS status =
          ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineEnvironmentKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put());
      status != ERROR_SUCCESS) {
    return static_cast<DWORD>(status);
  }
  // Both start at zero, so a value with a name or data gets ERROR_MORE_DATA first, which sets them
  // from the key's maxima.
  DWORD name_capacity = 0;
  DWORD data_capacity = 0;
  for (DWORD index = 0;;) {
    // The +1 is for the null; the key reports name length without it and data capacity in bytes,
    // hence the division by the wchar size.
    std::wstring name(name_capacity + 1, L'\0');
    std::vector<wchar_t> data(data_capacity / sizeof(wchar_t) + 1, L'\0');
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    DWORD type = 0;
    const LSTATUS status = ::RegEnumValueW(key.get(), index, name.data(), &name_length, nullptr, &type,
                                           reinterpret_cast<BYTE*>(data.data()), &data_size);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status == ERROR_MORE_DATA) {
      // The buffers are sized from the key's own figures, read again while it changes.
      if (const LSTATUS info = ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, &name_capacity, &data_capacity, nullptr, nullptr);
          info != ERROR_SUCCESS) {
        return static_cast<DWORD>(info);
      }
      // The index was not advanced, so the same value is read again; if it grows meanwhile it
      // simply goes round once more.
      continue;
    }
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    ++index;
    // Binary, multi-string and number values are skipped, though still counted past.
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
    // Registry text may be stored with or without a terminator; the text is the stored size cut at
    // its first null.
    const std::wstring_view text(data.data(), data_size / sizeof(wchar_t));
    values->push_back({name.substr(0, name_length), std::wstring(text.substr(0, text.find(L'\0'))),
                       type == REG_EXPAND_SZ});
  }
}

// %NAME% in a machine value, resolved from the machine alone: the names fixed above, then the
// key's value of that name (its own references resolved `depth` levels down, no further). A
// name found nowhere stays as written, as the system's expansion leaves it.
std::wstring Expand(const std::wstring& text, const MachineEnvironment& fixed, const std::vector<KeyValue>& key,
                    int depth) {
  // Fixed names are looked up first, so a key value never overrides them. The key is consulted
  // only while depth allows and never for a fixed name, so a fixed name that is missing stays as
  // written.
  auto resolve = [&](const std::wstring& name) -> std::optional<std::wstring> {
    for (const EnvironmentVariable& variable : fixed.variables) {
      if (SameName(variable.name, name)) return variable.value;
    }
    if (depth == 0 || IsFixedName(name)) return std::nullopt;
    for (const KeyValue& value : key) {
      if (SameName(value.name, name)) return value.expandable ? Expand(value.text, fixed, key, depth - 1) : value.text;
    }
    return std::nullopt;
  };
  std::wstring out;
  size_t at = 0;
  // Example: in "%A%B%" with A unknown, open is 0 and close is 2, so "%A" is copied and at becomes
  // 2; then open 2, close 4 resolves B. A lone last '%' is copied as is.
  while (at < text.size()) {
    const size_t open = text.find(L'%', at);
    const size_t close = open == std::wstring::npos ? open : text.find(L'%', open + 1);
    if (close == std::wstring::npos) {
      out.append(text, at, std::wstring::npos);
      break;
    }
    out.append(text, at, open - at);
    const std::wstring name = text.substr(open + 1, close - open - 1);
    // An empty name, as in "%%", is never looked up: the first '%' is written and the second
    // starts the next search.
    if (std::optional<std::wstring> value = name.empty() ? std::nullopt : resolve(name)) {
      out += *value;
      at = close + 1;
    } else {
      // Not a reference after all: its closing '%' may open the next one.
      out += L'%' + name;
      at = close;
    }
  }
  return out;
}

// The names the machine's key sets, but for those fixed above and the user's own.
void AddMachineKeyNames(MachineEnvironment* machine) {
  std::vector<KeyValue> key;
  machine->key_error = ReadMachineKey(&key);
  // The copy is taken before any key value is added, so Expand's fixed names are the kernel's and
  // shell's folders only.
  const MachineEnvironment fixed = *machine;
  bool path = false;
  for (const KeyValue& value : key) {
    if (IsFixedName(value.name) || IsUsersOwnVariable(value.name)) continue;
    // Depth 1 lets a key value use another, whose own references resolve from fixed names only:
    // with Path "%A%\bin", A "%SystemRoot%\x;%B%" and SystemRoot C:\Windows, Path becomes
    // "C:\Windows\x;%B%\bin".
    std::wstring text = value.expandable ? Expand(value.text, fixed, key, 1) : value.text;
    // A value that expands to nothing is left out, as if unset.
    if (text.empty()) continue;
    path = path || SameName(value.name, L"Path");
    machine->variables.push_back({value.name, std::move(text)});
  }
  // Path missing from the key is reported like any unreadable name, so it is removed from this
  // process or logged for a child.
  if (!path) machine->missing.emplace_back(L"Path");
}

struct EnvironmentStrings {
  void operator()(wchar_t* strings) const { ::FreeEnvironmentStringsW(strings); }
};

// This process's variables as "NAME=value" entries; false when they cannot be read.
bool ProcessEntries(std::vector<std::wstring>* entries) {
  const std::unique_ptr<wchar_t, EnvironmentStrings> strings(::GetEnvironmentStringsW());
  if (!strings) return false;
  // Every entry is copied, including the "=C:" drive entries; the block ends at its empty entry.
  for (const wchar_t* entry = strings.get(); *entry != L'\0'; entry += wcslen(entry) + 1) entries->emplace_back(entry);
  return true;
}

// Sets (or, without a value, removes) a variable in both copies a process keeps: the system's,
// which Windows' own code expands from, and the C runtime's, which getenv reads.
DWORD SetInProcess(const std::wstring& name, const std::wstring* value) {
  // An empty value removes the variable from the C runtime's copy.
  _wputenv_s(name.c_str(), value ? value->c_str() : L"");
  if (::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr)) return ERROR_SUCCESS;
  const DWORD error = ::GetLastError();
  // Removing a variable that is not there counts as success.
  return !value && error == ERROR_ENVVAR_NOT_FOUND ? ERROR_SUCCESS : error;
}

void Apply(AdoptedEnvironment* adopted, const std::wstring& name, const std::wstring* value) {
  const DWORD error = SetInProcess(name, value);
  // Only the first failure is kept; later sets still run.
  if (error != ERROR_SUCCESS && adopted->set_error == ERROR_SUCCESS) adopted->set_error = error;
}

}  // namespace

// Names that describe the user rather than the machine: skipped when read from the key, and
// carried into a child's block from this process.
bool IsUsersOwnVariable(std::wstring_view name) {
  return OneOf(name, {L"TEMP", L"TMP", L"USERNAME", L"USERPROFILE", L"APPDATA", L"LOCALAPPDATA", L"HOMEDRIVE",
                      L"HOMEPATH"});
}

MachineEnvironment ReadMachineEnvironment() {
  MachineEnvironment machine;
  AddSystemFolderNames(&machine);
  AddKnownFolderNames(&machine);
  AddMachineKeyNames(&machine);
  return machine;
}

AdoptedEnvironment AdoptMachineEnvironment(bool elevated) {
  AdoptedEnvironment adopted;
  // Unelevated, nothing is changed and the result says so.
  if (!elevated) return adopted;
  adopted.elevated = true;
  // In this order: the system may resolve a known folder through %SystemDrive% and the like in
  // this process's own variables, so those are the machine's, and the known folders' own names
  // gone, before the known folders are read.
  MachineEnvironment system_folders;
  AddSystemFolderNames(&system_folders);
  for (const EnvironmentVariable& variable : system_folders.variables) Apply(&adopted, variable.name, &variable.value);
  for (const KnownFolderName& known : kKnownFolderNames) Apply(&adopted, known.name, nullptr);

  // This also reads the system folders again and sets every name found. Each missing name is
  // removed, so no value this process inherited survives under it.
  const MachineEnvironment machine = ReadMachineEnvironment();
  for (const EnvironmentVariable& variable : machine.variables) Apply(&adopted, variable.name, &variable.value);
  for (const std::wstring& name : machine.missing) Apply(&adopted, name, nullptr);
  adopted.taken = machine.variables.size();
  adopted.missing = machine.missing;
  adopted.key_error = machine.key_error;

  std::vector<std::wstring> entries;
  if (!ProcessEntries(&entries)) {
    // GetEnvironmentStringsW's error is kept only when no set failed before it.
    if (adopted.set_error == ERROR_SUCCESS) adopted.set_error = ::GetLastError();
    return adopted;
  }
  // The entries are read after the sets, so a steering name that the key brought in is removed as
  // well.
  for (const std::wstring& entry : entries) {
    const std::wstring name(VariableName(entry));
    if (SteersWhatLoads(name)) Apply(&adopted, name, nullptr);
  }
  return adopted;
}

std::wstring ElevatedChildEnvironment(const std::wstring& temp_folder) {
  std::vector<std::wstring> own;
  // An empty string when this process's variables cannot be read.
  if (!ProcessEntries(&own)) return {};
  const MachineEnvironment machine = ReadMachineEnvironment();
  if (machine.key_error != ERROR_SUCCESS) {
    LOG("the machine's environment key cannot be read: error {}", machine.key_error);
  }
  for (const std::wstring& name : machine.missing) {
    LOG("the machine's {} cannot be read: programs started elevated get none", WideToUtf8(name));
  }
  std::vector<std::wstring> entries;
  for (const EnvironmentVariable& variable : machine.variables) entries.push_back(variable.name + L"=" + variable.value);
  const bool own_temp = !temp_folder.empty();
  if (own_temp) {
    entries.push_back(L"TEMP=" + temp_folder);
    entries.push_back(L"TMP=" + temp_folder);
  }
  for (const std::wstring& entry : own) {
    const std::wstring_view name = VariableName(entry);
    // Only the user's own and session variables come from this process; everything else comes from
    // the machine.
    if (!IsUsersOwnVariable(name) && !IsSessionVariable(name)) continue;
    if (own_temp && OneOf(name, {L"TEMP", L"TMP"})) continue;
    const bool machine_sets = std::any_of(machine.variables.begin(), machine.variables.end(),
                                          [&](const EnvironmentVariable& variable) { return SameName(variable.name, name); });
    // Where the machine sets a name, its value wins and this process's is dropped.
    if (!machine_sets) entries.push_back(entry);
  }
  // The block is sorted by name, case-blind, as CreateProcess expects; the sort is stable so equal
  // names keep their order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) { return NameBefore(VariableName(a), VariableName(b)); });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // Each entry ends in its own null and the block in one more; an empty block is two nulls.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace base

// Stand-in for the programs the installer starts (the store's programs, a component's
// Setup.exe) and second process for cross-process tests. See tools/README.md.
#include <windows.h>
#include <shellapi.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/named_mutex.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "product/multi_inst.h"
#include "product/product_names.h"

namespace {

struct Options {
  std::wstring record;
  int exit_code = 0;
  std::string acquire;
  bool global = false;
  std::wstring ready_event;
  std::wstring wait_event;
  UINT post_parent = 0;
  std::wstring place_store_version;
  std::wstring open_object;
  std::wstring env_names;
  std::wstring relaunch;
  std::wstring read_file;
  bool start_breakaway = false;
  bool start_child = false;
  std::wstring linger_event;
  bool temp_file = false;
};

void Apply(const std::wstring& arg, Options& options) {
  auto value_of = [&](const std::wstring& prefix, std::wstring& out) {
    if (arg.rfind(prefix, 0) != 0) return false;
    out = arg.substr(prefix.size());
    return true;
  };
  std::wstring value;
  if (value_of(L"--helper-record=", value)) {
    options.record = value;
  } else if (value_of(L"--helper-exit=", value)) {
    options.exit_code = static_cast<int>(std::wcstol(value.c_str(), nullptr, 10));
  } else if (value_of(L"--helper-acquire=", value)) {
    options.acquire = WideToUtf8(value);
  } else if (arg == L"--helper-global") {
    options.global = true;
  } else if (value_of(L"--helper-ready=", value)) {
    options.ready_event = value;
  } else if (value_of(L"--helper-wait=", value)) {
    options.wait_event = value;
  } else if (value_of(L"--helper-post-parent=", value)) {
    options.post_parent = static_cast<UINT>(std::wcstoul(value.c_str(), nullptr, 10));
  } else if (value_of(L"--helper-place-store=", value)) {
    options.place_store_version = value;
  } else if (value_of(L"--helper-open=", value)) {
    options.open_object = value;
  } else if (value_of(L"--helper-env=", value)) {
    options.env_names = value;
  } else if (value_of(L"--helper-relaunch=", value)) {
    options.relaunch = value;
  } else if (value_of(L"--helper-read=", value)) {
    options.read_file = value;
  } else if (arg == L"--helper-start-breakaway") {
    options.start_breakaway = true;
  } else if (arg == L"--helper-start-child") {
    options.start_child = true;
  } else if (value_of(L"--helper-linger=", value)) {
    options.linger_event = value;
  } else if (arg == L"--helper-temp-file") {
    options.temp_file = true;
  }
}

// What the store's own set-up leaves behind, for a copy that plays the store's Setup.exe: the
// store component's version in the registry, every file of its folder (but the set-up itself)
// in the component's versioned folder, and the launcher and uninstaller in the component's
// folder. The install folder is the one the installer recorded before it ran the set-up.
// Returns what failed, empty when all is in place.
std::string PlaceStore(const std::wstring& version) {
  namespace fs = std::filesystem;
  constexpr int kStoreComponent = 1;
  MultiInst& product = MultiInst::GetInstance();
  product.Init(product_names::kProduct);
  if (!RegSetString(HKEY_LOCAL_MACHINE, product.GetRegKey(kStoreComponent), L"Version", version))
    return "cannot record the version";
  const fs::path from = GetCurrentModuleDir();
  const fs::path component = product.GetComponentDir(kStoreComponent, true);
  const fs::path versioned = product.GetComponentVersionDir(kStoreComponent, true);
  // MinGW's copy_file takes any existing target on the same drive for the source itself (its
  // file ids are all 0) and refuses to overwrite it: an earlier copy is removed first.
  auto copy = [](const fs::path& source, const fs::path& target) -> std::string {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    fs::remove(target, ec);
    if (!ec) fs::copy_file(source, target, ec);
    return ec ? WideToUtf8(target.wstring()) + ": " + ec.message() : std::string();
  };
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(from);
    const std::wstring name = relative.wstring();
    if (name == L"Setup.exe" || name == L"Setup.exe.helper") continue;
    std::string failed;
    if (it->is_directory(ec)) {
      fs::create_directories(versioned / relative, ec);
    } else if (!ec) {
      failed = copy(it->path(), versioned / relative);
    }
    if (!failed.empty()) return failed;
    if (ec) return WideToUtf8((versioned / relative).wstring()) + ": " + ec.message();
  }
  if (ec) return WideToUtf8(from.wstring()) + ": " + ec.message();
  for (const wchar_t* program : {product_names::kLauncherExe, L"Uninstall.exe"}) {
    if (std::string failed = copy(from / program, component / program); !failed.empty()) return failed;
  }
  return {};
}

// "<event|mutex|semaphore|mapping>:<access, hex>:<name>": opens the named object asking for
// exactly that access. ERROR_SUCCESS when it opened, else the system's error.
DWORD OpenNamedObject(const std::wstring& what) {
  const size_t kind_end = what.find(L':');
  const size_t access_end = kind_end == std::wstring::npos ? kind_end : what.find(L':', kind_end + 1);
  if (access_end == std::wstring::npos) return ERROR_INVALID_PARAMETER;
  const std::wstring kind = what.substr(0, kind_end);
  const DWORD access = static_cast<DWORD>(std::wcstoul(what.substr(kind_end + 1, access_end - kind_end - 1).c_str(), nullptr, 16));
  const std::wstring name = what.substr(access_end + 1);
  HANDLE handle = nullptr;
  if (kind == L"event") {
    handle = ::OpenEventW(access, FALSE, name.c_str());
  } else if (kind == L"mutex") {
    handle = ::OpenMutexW(access, FALSE, name.c_str());
  } else if (kind == L"semaphore") {
    handle = ::OpenSemaphoreW(access, FALSE, name.c_str());
  } else if (kind == L"mapping") {
    handle = ::OpenFileMappingW(access, FALSE, name.c_str());
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  if (!handle) return ::GetLastError();
  ::CloseHandle(handle);
  return ERROR_SUCCESS;
}

// Options from "<own file name>.helper" beside the executable, one per line, so a copy
// started under a fixed command line (as Setup.exe, say) can still be told what to do. A copy
// placed in a folder that its starter empties first finds the file named by the environment
// variable CORVANE_HELPER_SIDECAR instead.
void ReadSidecar(Options& options) {
  std::filesystem::path file(GetExePath() + L".helper");
  wchar_t named[MAX_PATH] = {};
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && ::GetEnvironmentVariableW(L"CORVANE_HELPER_SIDECAR", named, MAX_PATH) > 0) {
    file = named;
  }
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) Apply(Utf8ToWide(line), options);
  }
}

// As set-up programs and uninstallers do: puts "<name>.payload" and a copy of itself named
// <name> into its temp folder, starts the copy with this run's arguments (the relaunch one
// replaced by --helper-read=<the payload>) and ends. The copy's process id, or 0 with `error`.
DWORD RelaunchFromTemp(const std::wstring& name, const std::vector<std::wstring>& args, DWORD* error) {
  namespace fs = std::filesystem;
  wchar_t temp[MAX_PATH] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH, temp);
  if (length == 0 || length >= MAX_PATH) {
    *error = ::GetLastError();
    return 0;
  }
  const fs::path copy = fs::path(temp) / name;
  const fs::path payload = fs::path(temp) / (name + L".payload");
  {
    std::ofstream out(payload, std::ios::binary);
    out << "payload";
    if (!out) {
      *error = ERROR_WRITE_FAULT;
      return 0;
    }
  }
  if (!::CopyFileW(GetExePath().c_str(), copy.c_str(), FALSE)) {
    *error = ::GetLastError();
    return 0;
  }
  std::wstring command_line = L"\"" + copy.wstring() + L"\"";
  for (const auto& arg : args) {
    const std::wstring passed = arg.rfind(L"--helper-relaunch=", 0) == 0 ? L"--helper-read=" + payload.wstring() : arg;
    command_line += L" \"" + passed + L"\"";
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started = {};
  if (!::CreateProcessW(copy.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started)) {
    *error = ::GetLastError();
    return 0;
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return started.dwProcessId;
}

// Starts this program again from where it is with `flags`, with this run's arguments but
// `option`: as a set-up does that starts the product at its end, to outlive the set-up and its
// job (CREATE_BREAKAWAY_FROM_JOB), or as a product does that starts a program of its own (0).
// The started process's id, or 0 with `error`.
DWORD StartAgain(const std::vector<std::wstring>& args, const wchar_t* option, DWORD flags, DWORD* error) {
  const std::wstring exe = GetExePath();
  std::wstring command_line = L"\"" + exe + L"\"";
  for (const auto& arg : args) {
    if (arg != option) command_line += L" \"" + arg + L"\"";
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started = {};
  if (!::CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                        &started)) {
    *error = ::GetLastError();
    return 0;
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return started.dwProcessId;
}

// Makes a file in this process's temp folder as programs do (GetTempFileNameW), writes to it and
// removes it: 0, or the system's error.
DWORD MakeTempFile() {
  wchar_t folder[MAX_PATH] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH, folder);
  if (length == 0 || length >= MAX_PATH) return ::GetLastError();
  wchar_t file[MAX_PATH] = {};
  if (::GetTempFileNameW(folder, L"hlp", 0, file) == 0) return ::GetLastError();
  const HANDLE handle = ::CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
  DWORD written = 0;
  const BOOL wrote = ::WriteFile(handle, "temp", 4, &written, nullptr);
  const DWORD error = wrote ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(handle);
  ::DeleteFileW(file);
  return error;
}

// Whether this process runs in a job; null when the system does not say.
nlohmann::json InAJob() {
  BOOL in_job = FALSE;
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job)) return nlohmann::json();
  return in_job != FALSE;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args;
  for (int i = 1; argv && i < argc; ++i) args.emplace_back(argv[i]);
  if (argv) ::LocalFree(argv);

  Options options;
  ReadSidecar(options);
  for (const auto& arg : args) Apply(arg, options);

  nlohmann::json record;
  record["pid"] = ::GetCurrentProcessId();
  record["exe"] = WideToUtf8(GetExePath());
  record["stem"] = WideToUtf8(GetExeStem());
  record["module_dir"] = WideToUtf8(GetCurrentModuleDir());
  record["command_line"] = WideToUtf8(::GetCommandLineW());
  record["args"] = nlohmann::json::array();
  for (const auto& arg : args) record["args"].push_back(WideToUtf8(arg));
  wchar_t cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  record["cwd"] = WideToUtf8(cwd);
  record["in_job"] = InAJob();
  if (!options.env_names.empty()) {
    // Each named variable's value as this process got it, null when it has none.
    nlohmann::json env = nlohmann::json::object();
    for (size_t at = 0; at <= options.env_names.size();) {
      const size_t comma = std::min(options.env_names.find(L',', at), options.env_names.size());
      const std::wstring name = options.env_names.substr(at, comma - at);
      at = comma + 1;
      if (name.empty()) continue;
      const DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
      std::wstring text(size, L'\0');
      const DWORD got = size == 0 ? 0 : ::GetEnvironmentVariableW(name.c_str(), text.data(), size);
      env[WideToUtf8(name)] = size == 0 ? nlohmann::json() : nlohmann::json(WideToUtf8(text.substr(0, got)));
    }
    record["env"] = env;
  }
  if (!options.open_object.empty()) options.exit_code = static_cast<int>(OpenNamedObject(options.open_object));
  if (!options.acquire.empty()) record["held_elsewhere"] = AcquireNamedMutex(options.acquire, options.global);

  if (!options.place_store_version.empty()) {
    const std::string failed = PlaceStore(options.place_store_version);
    const bool placed = failed.empty();
    record["store_placed"] = placed;
    if (!placed) record["store_error"] = failed;
    // A set-up that could not put the store in place fails as a real one would.
    if (!placed && options.exit_code == 0) options.exit_code = 1;
  }
  auto write_record = [&options](const nlohmann::json& line) {
    if (options.record.empty()) return;
    std::ofstream out(std::filesystem::path(options.record), std::ios::binary | std::ios::app);
    out << line.dump() << "\n";
  };
  if (!options.relaunch.empty()) {
    // The copy does what was asked (ready, wait, read); this run only starts it.
    DWORD error = ERROR_SUCCESS;
    record["relaunched_pid"] = RelaunchFromTemp(options.relaunch, args, &error);
    record["relaunch_error"] = error;
    write_record(record);
    return error == ERROR_SUCCESS ? options.exit_code : static_cast<int>(error);
  }
  if (options.start_breakaway) {
    // The started copy does what was asked (ready, wait, read); this run only starts it.
    DWORD error = ERROR_SUCCESS;
    record["breakaway_pid"] = StartAgain(args, L"--helper-start-breakaway", CREATE_BREAKAWAY_FROM_JOB, &error);
    record["breakaway_error"] = error;
    write_record(record);
    return error == ERROR_SUCCESS ? options.exit_code : static_cast<int>(error);
  }
  if (options.start_child) {
    // The started program does what was asked (ready, wait, read); this run only starts it.
    DWORD error = ERROR_SUCCESS;
    record["child_pid"] = StartAgain(args, L"--helper-start-child", 0, &error);
    record["child_error"] = error;
    write_record(record);
    if (!options.linger_event.empty()) {
      // Bounded, as --helper-wait is.
      if (HANDLE linger = ::OpenEventW(SYNCHRONIZE, FALSE, options.linger_event.c_str())) {
        ::WaitForSingleObject(linger, 60000);
        ::CloseHandle(linger);
      }
    }
    return error == ERROR_SUCCESS ? options.exit_code : static_cast<int>(error);
  }
  write_record(record);
  if (!options.ready_event.empty()) {
    if (HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, options.ready_event.c_str())) {
      ::SetEvent(ready);
      ::CloseHandle(ready);
    }
  }
  if (options.post_parent != 0) {
    // As a newer installer would: tell the parent's window (its handle came as an option).
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == L"--parent-installer-window-handle") {
        HWND parent = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::wcstoull(args[i + 1].c_str(), nullptr, 10)));
        ::PostMessageW(parent, options.post_parent, 0, 0);
      }
    }
  }
  if (!options.wait_event.empty()) {
    // Bounded, so a test that fails before it signals leaves no process behind for long.
    if (HANDLE wait = ::OpenEventW(SYNCHRONIZE, FALSE, options.wait_event.c_str())) {
      ::WaitForSingleObject(wait, 60000);
      ::CloseHandle(wait);
    }
  }
  if (!options.read_file.empty()) {
    // Read after the wait: what a program finds in its folders once its starter has ended.
    std::ifstream in(std::filesystem::path(options.read_file), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const nlohmann::json read = in.is_open() ? nlohmann::json(text) : nlohmann::json();
    write_record(nlohmann::json{{"pid", ::GetCurrentProcessId()}, {"read", read}});
  }
  if (options.temp_file) {
    // After the wait too: whether the temp folder this process was given still serves it.
    write_record(nlohmann::json{{"pid", ::GetCurrentProcessId()}, {"temp_file", MakeTempFile()}});
  }
  return options.exit_code;
}

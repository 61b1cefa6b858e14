// Process lookup, own module names, locale, CPU sampling, the four launchers and the
// process-wide tables, with the helper program as the other process.
#include "base/process.h"

#include <gtest/gtest.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/machine_environment.h"
#include "base/no_follow_tree.h"
#include "base/process_tables.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "helper_process.h"
#include "log/logger.h"
#include "scoped_env.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

class Processes : public ::testing::Test {
 protected:
  fs::path CopyHelper(const std::wstring& name) {
    const fs::path target = dir_ / name;
    fs::copy_file(test::HelperExe(), target);
    return target;
  }
  std::wstring Record() const { return L"--helper-record=\"" + record_.wstring() + L"\""; }
  // The short waits' 5 s bound is the product's; on a starved machine Wine's start of the helper
  // alone can take longer, and the cases that use it are about exit codes, not the bound.
  static auto PatientShortWaits() { return ProgramStartSeams::ShortWaitMs().Override(120000u); }
  // Starts `exe` by both routes (ShellExecuteOpen: by full path elevated, else the shell; and
  // StartProcess), elevated or not as the seam says; the values of `names` each recorded.
  std::vector<nlohmann::json> EnvironmentsSeen(const fs::path& exe, const std::wstring& names, bool elevated) {
    fs::remove(record_);
    auto elevation = ProgramStartSeams::Elevated().Override([elevated] { return elevated; });
    uint32_t code = 1;
    EXPECT_EQ(ShellExecuteOpen(exe.wstring(), Record() + L" --helper-env=" + names, &code, true, L"", SW_HIDE, 60000),
              0u);
    EXPECT_EQ(code, 0u);
    HANDLE child = StartProcess(exe.wstring(), Record() + L" --helper-env=" + names);
    EXPECT_NE(child, nullptr);
    if (child) {
      EXPECT_EQ(test::WaitAndClose(child), 0u);
    }
    std::vector<nlohmann::json> seen;
    if (!fs::exists(record_)) return seen;
    for (const auto& record : test::ReadRecords(record_)) seen.push_back(record["env"]);
    return seen;
  }

  test::ScratchDir dir_{L"proc"};
  fs::path record_ = dir_ / L"record.jsonl";
  // Elevated children's temp folders go here rather than into the prefix's program data.
  test::ScratchDir private_{L"procprivate"};
  base::Seam<std::function<std::wstring(DWORD*)>>::ScopedOverride private_parent_ =
      ProgramStartSeams::ChildTempParent().Override([this](DWORD*) { return private_.wpath(); });
};

// "<private parent>\childtemp.<32 hexadecimal digits>".
bool IsChildTempOf(const std::string& folder, const fs::path& parent) {
  const fs::path path(Utf8ToWide(folder));
  const std::wstring name = path.filename().wstring();
  return path.parent_path() == parent && name.size() == 10 + 32 && name.rfind(L"childtemp.", 0) == 0 &&
         std::all_of(name.begin() + 10, name.end(), [](wchar_t c) { return iswxdigit(c) != 0; });
}

TEST_F(Processes, FindsAndOpensRunningProcessesByName) {
  const std::wstring name = L"probe-" + test::NewGuidText() + L".exe";
  const fs::path exe = CopyHelper(name);
  test::NamedEvent ready, release;
  HANDLE child = test::StartHelper(exe, L"--helper-ready=" + ready.name() + L" --helper-wait=" + release.name());
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(ready.Wait(30000));

  std::wstring upper = name;
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  EXPECT_EQ(FindProcessIdByName(upper), ::GetProcessId(child));
  auto handles = OpenProcessesByName(name);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(::GetProcessId(handles[0].get()), ::GetProcessId(child));
  EXPECT_TRUE(OpenProcessesByName(L"").empty());

  release.Set();
  EXPECT_EQ(test::WaitAndClose(child), 0u);
  EXPECT_EQ(FindProcessIdByName(name), 0u);
  EXPECT_TRUE(OpenProcessesByName(name).empty());
}

TEST_F(Processes, ExeStemAndModuleDir) {
  EXPECT_EQ(GetExeStem(), L"process_test");
  EXPECT_EQ(GetCurrentModuleDir(), fs::path(GetExePath()).parent_path().wstring());
  // Only the last dot ends the stem.
  const fs::path exe = CopyHelper(L"Corvane.Installer (1).exe");
  EXPECT_EQ(test::WaitAndClose(test::StartHelper(exe, Record())), 0u);
  const auto records = test::ReadRecords(record_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["stem"], "Corvane.Installer (1)");
  EXPECT_EQ(Utf8ToWide(records[0]["module_dir"].get<std::string>()), dir_.wpath());
}

TEST(Locale, CountryAndLocaleNames) {
  const std::wstring country = GetUserCountryCode();
  EXPECT_TRUE(country.size() == 2 || country == L"DEFAULT_VALUE") << country;
  const std::wstring locale = GetUserLocaleName();
  EXPECT_TRUE(locale.ends_with(L"-" + country)) << locale;
}

TEST(CpuUsage, FirstSampleOnlySetsTheBaseline) {
  ProcessCpuUsage self(::GetCurrentProcessId());
  EXPECT_EQ(self.Sample(), -1);
  EXPECT_EQ(self.Sample(), -1);  // within 250 ms: no new sample
  const ULONGLONG until = ::GetTickCount64() + 300;
  volatile unsigned spin = 0;
  while (::GetTickCount64() <= until) spin = spin + 1;
  const int16_t percent = self.Sample();
  EXPECT_GE(percent, 0);
  EXPECT_LE(percent, 100);

  ProcessCpuUsage gone(0xFFFFFFF0u);
  EXPECT_EQ(gone.Sample(), -1);
}

TEST_F(Processes, ShellExecuteWaitsForExitCodes) {
  const fs::path exe = CopyHelper(L"Setup.exe");
  uint32_t code = 12345;
  EXPECT_EQ(ShellExecuteOpen(exe.wstring(), L"--install " + Record() + L" --helper-exit=3", &code, true,
                             dir_.wpath(), SW_HIDE, 30000),
            0u);
  EXPECT_EQ(code, 3u);
  {
    auto patient = PatientShortWaits();
    EXPECT_EQ(ShellExecuteOpenWait(exe.wstring(), L"--helper-exit=9", dir_.wpath()), 9u);
  }

  // Without the wait flag the exit code is left alone.
  code = 12345;
  test::NamedEvent ready;
  EXPECT_EQ(ShellExecuteOpen(exe.wstring(), L"--helper-ready=" + ready.name() + L" --helper-exit=4", &code, false,
                             L"", SW_HIDE, 0),
            0u);
  EXPECT_EQ(code, 12345u);
  EXPECT_TRUE(ready.Wait(30000));

  // A wait that ends before the child does says so, and leaves the exit code alone.
  test::NamedEvent release;
  code = 12345;
  EXPECT_EQ(ShellExecuteOpen(exe.wstring(), L"--helper-wait=" + release.name(), &code, true, L"", SW_HIDE, 0),
            kProcessWaitTimedOut);
  EXPECT_EQ(code, 12345u);
  release.Set();

  EXPECT_EQ(ShellExecuteOpen(L"", L"", &code, true, L"", SW_HIDE, 1000), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(ShellExecuteOpenWait(L"", L"", L""), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(ShellExecuteOpen((dir_ / L"missing.exe").wstring(), L"", &code, true, L"", SW_HIDE, 1000), 0u);

  const auto records = test::ReadRecords(record_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["args"][0], "--install");
  EXPECT_EQ(Utf8ToWide(records[0]["cwd"].get<std::string>()), dir_.wpath());
}

// The only test of this program that starts the process's logger (it starts once per process).
// A start that fails says why in the log, whatever its caller does with the result.
TEST_F(Processes, FailedStartsLogTheSystemError) {
  test::ScratchDir temp(L"log");
  {
    test::ScopedTempEnv env(temp.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  const std::wstring missing = (dir_ / L"missing.exe").wstring();
  EXPECT_EQ(StartProcess(missing, L""), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  const std::wstring missing_program = (dir_ / L"missing-program.exe").wstring();
  EXPECT_EQ(ShellExecuteOpen(missing_program, L"", nullptr, true, L"", SW_HIDE, 1000),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  DWORD shell_error = 0;
  {
    auto unelevated = ProgramStartSeams::Elevated().Override([] { return false; });
    shell_error = ShellExecuteOpen(missing, L"", nullptr, true, L"", SW_HIDE, 1000);
  }
  EXPECT_NE(shell_error, 0u);
  Logger::GetInstance().Uninit();

  const std::string text = test::ReadFileBytes(temp.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  for (const std::string& line : {
           fmt::format("CreateProcessW failed for {}: error 2\n", WideToUtf8(missing)),
           fmt::format("CreateProcessW failed for {}: error 2\n", WideToUtf8(missing_program)),
           fmt::format("ShellExecuteExW failed for {}: error {}\n", WideToUtf8(missing), shell_error),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(Processes, StartProcessAndLaunchUnelevated) {
  const fs::path exe = CopyHelper(L"Corvane Store.exe");
  HANDLE child = StartProcess(exe.wstring(), L"--helper-exit=21 " + Record());
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(test::WaitAndClose(child), 21u);
  EXPECT_EQ(StartProcess((dir_ / L"missing.exe").wstring(), L""), nullptr);

  int32_t code = -5;
  {
    auto patient = PatientShortWaits();
    EXPECT_EQ(LaunchUnelevated(exe.wstring(), L"--helper-exit=17 " + Record(), &code), 0u);
  }
  EXPECT_EQ(code, 17);
  EXPECT_EQ(LaunchUnelevated((dir_ / L"missing.exe").wstring(), L"", &code), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(LaunchUnelevated(L"", L""), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Both start the program by its own path, with the path quoted before the parameters, and in
  // its own folder rather than this process's working folder.
  const auto records = test::ReadRecords(record_);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r["command_line"].get<std::string>().rfind("\"" + WideToUtf8(exe.wstring()) + "\" ", 0), 0u);
    EXPECT_EQ(Utf8ToWide(r["cwd"].get<std::string>()), dir_.wpath());
  }
}

// Elevated, a program is started by its own quoted path in the given folder and the shell is
// never asked (its lookup of "open" reads classes the user may register); not elevated, the
// shell starts it, as a manifest that asks for elevation needs. Nothing else starts elevated.
TEST_F(Processes, StartRouteFollowsElevation) {
  const fs::path exe = CopyHelper(L"Set up.exe");
  test::ScratchDir work(L"work");
  const struct {
    const char* what;
    bool elevated;
    std::wstring file;
    DWORD result;
    bool shell_asked, started;
  } cases[] = {
      {"elevated: by its full path", true, exe.wstring(), 0, false, true},
      {"not elevated: through the shell", false, exe.wstring(), 0, true, false},
      {"elevated, a bare name: refused", true, L"Set up.exe", ERROR_BAD_PATHNAME, false, false},
      {"elevated, a page: refused", true, L"https://example.invalid/x", ERROR_BAD_PATHNAME, false, false},
  };
  for (const auto& c : cases) {
    fs::remove(record_);
    std::vector<ShellStartRequest> asked;
    auto elevated = ProgramStartSeams::Elevated().Override([&] { return c.elevated; });
    auto shell = ProgramStartSeams::Shell().Override([&](const ShellStartRequest& request, base::ScopedHandle*) {
      asked.push_back(request);
      return static_cast<DWORD>(ERROR_SUCCESS);
    });
    uint32_t code = 0;
    EXPECT_EQ(ShellExecuteOpen(c.file, Record() + L" --helper-exit=6", &code, true, work.wpath(), SW_HIDE, 30000),
              c.result)
        << c.what;
    ASSERT_EQ(asked.size(), c.shell_asked ? 1u : 0u) << c.what;
    if (c.shell_asked) {
      EXPECT_EQ(asked[0].file, c.file) << c.what;
      EXPECT_EQ(asked[0].directory, work.wpath()) << c.what;
    }
    const auto records = fs::exists(record_) ? test::ReadRecords(record_) : std::vector<nlohmann::json>{};
    ASSERT_EQ(records.size(), c.started ? 1u : 0u) << c.what;
    if (!c.started) continue;
    EXPECT_EQ(code, 6u) << c.what;
    EXPECT_EQ(records[0]["command_line"].get<std::string>().rfind("\"" + WideToUtf8(exe.wstring()) + "\" ", 0), 0u)
        << c.what;
    EXPECT_EQ(Utf8ToWide(records[0]["cwd"].get<std::string>()), work.wpath()) << c.what;
  }
}

// Elevated, a started program gets only the names an allow-list keeps: not the variables that
// make a program load code named by whoever set them (the user's own key sets an elevated
// process's environment), nor any other name of the user's, nor the user's PATH entries, but the
// machine's PATH with its references resolved, and the user's own names. Not elevated, it gets
// them all. Both elevated routes: a start by full path and a program started without the shell
// (the self-update child).
TEST_F(Processes, ElevatedStartsDropTheVariablesThatSteerWhatAChildLoads) {
  const fs::path exe = CopyHelper(L"Setup.exe");
  const std::wstring planted_folder = (dir_ / L"planted").wstring();
  test::ScopedEnvironment env;
  const struct {
    const wchar_t* name;
    bool kept_elevated;
  } variables[] = {
      {L"COR_ENABLE_PROFILING", false}, {L"COR_PROFILER", false},     {L"COR_PROFILER_PATH", false},
      {L"cor_profiler_path_64", false}, {L"CORECLR_PROFILER", false}, {L"DOTNET_STARTUP_HOOKS", false},
      {L"complus_EnableDiagnostics", false}, {L"__COMPAT_LAYER", false}, {L"CORVANE_USERS_OWN_NAME", false},
      {L"QT_PLUGIN_PATH", false}, {L"APPDATA", true}, {L"HomePath", true},
  };
  std::wstring names = L"PATH";
  for (const auto& v : variables) {
    ASSERT_TRUE(env.Set(v.name, std::wstring(L"C:\\planted\\") + v.name));
    names += L"," + std::wstring(v.name);
  }
  wchar_t old_path[32767] = {};
  ::GetEnvironmentVariableW(L"PATH", old_path, 32767);
  const std::wstring planted_path = planted_folder + L";" + old_path;
  ASSERT_TRUE(env.Set(L"Path", planted_path));
  const std::string system_folder = WideToUtf8(SystemFolder());

  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    const auto seen_by_both = EnvironmentsSeen(exe, names, elevated);
    ASSERT_EQ(seen_by_both.size(), 2u);
    for (const auto& seen : seen_by_both) {
      for (const auto& v : variables) {
        const bool kept = !elevated || v.kept_elevated;
        EXPECT_EQ(seen[WideToUtf8(v.name)].is_null(), !kept) << WideToUtf8(v.name);
        if (kept) {
          EXPECT_EQ(seen[WideToUtf8(v.name)], WideToUtf8(std::wstring(L"C:\\planted\\") + v.name));
        }
      }
      ASSERT_TRUE(seen["PATH"].is_string());
      const std::string path = seen["PATH"].get<std::string>();
      if (!elevated) {
        EXPECT_EQ(path, WideToUtf8(planted_path));
        continue;
      }
      EXPECT_EQ(path.find(WideToUtf8(planted_folder)), std::string::npos) << path;
      EXPECT_EQ(path.find('%'), std::string::npos) << path;
      std::string lower_path = path, lower_system = system_folder;
      for (auto* text : {&lower_path, &lower_system}) {
        for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      EXPECT_NE(lower_path.find(lower_system), std::string::npos) << path;
    }
  }
}

std::wstring KnownFolder(const KNOWNFOLDERID& id) {
  wchar_t* found = nullptr;
  std::wstring path;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &found))) path = found;
  ::CoTaskMemFree(found);
  return path;
}

std::wstring ProcessVariable(const std::wstring& name) {
  const DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size == 0) return L"<none>";
  std::wstring text(size, L'\0');
  text.resize(::GetEnvironmentVariableW(name.c_str(), text.data(), size));
  return text;
}

std::wstring RuntimeVariable(const std::wstring& name) {
  const wchar_t* value = _wgetenv(name.c_str());
  return value ? value : L"<none>";
}

// A value of the machine's environment key, there for the life of the object.
class MachineKeyValue {
 public:
  MachineKeyValue(std::wstring name, const std::wstring& text) : name_(std::move(name)) {
    ok_ = ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, name_.c_str(), REG_EXPAND_SZ, text.c_str(),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~MachineKeyValue() { ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, name_.c_str()); }
  bool ok() const { return ok_; }

 private:
  static constexpr const wchar_t* kKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  std::wstring name_;
  bool ok_ = false;
};

// The start-up step, elevated: every machine-wide name planted in the process (as the user's own
// key would) takes the machine's value in the process itself, in both the system's copy and the C
// runtime's, and a program started elevated sees the same; the user's own names stay the user's,
// the loader-steering names go, and a name only the user set stays in the process but reaches no
// elevated child. Not elevated, the step changes nothing and a child sees what was planted.
TEST_F(Processes, ElevatedStartUpTakesTheMachinesValuesForItselfAndItsChildren) {
  wchar_t windows_folder[MAX_PATH] = {};
  ASSERT_GT(::GetSystemWindowsDirectoryW(windows_folder, MAX_PATH), 2u);
  const std::wstring windows = windows_folder;
  std::string lower_system = WideToUtf8(SystemFolder());
  for (char& c : lower_system) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The machine's own answers, read before anything is planted.
  const std::vector<std::pair<std::wstring, std::wstring>> machine = {
      {L"SystemRoot", windows},
      {L"windir", windows},
      {L"SystemDrive", windows.substr(0, 2)},
      {L"ComSpec", SystemFolder() + L"\\cmd.exe"},
      {L"ProgramData", KnownFolder(FOLDERID_ProgramData)},
      {L"ALLUSERSPROFILE", KnownFolder(FOLDERID_ProgramData)},
      {L"ProgramFiles", KnownFolder(FOLDERID_ProgramFiles)},
      {L"ProgramFiles(x86)", KnownFolder(FOLDERID_ProgramFilesX86)},
      {L"ProgramW6432", KnownFolder(FOLDERID_ProgramFilesX64)},
      {L"CommonProgramFiles", KnownFolder(FOLDERID_ProgramFilesCommon)},
      {L"CommonProgramFiles(x86)", KnownFolder(FOLDERID_ProgramFilesCommonX86)},
      {L"CommonProgramW6432", KnownFolder(FOLDERID_ProgramFilesCommonX64)},
      {L"PUBLIC", KnownFolder(FOLDERID_Public)},
      {L"PATHEXT", RegGetString(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                                L"PATHEXT", L"")},
  };
  for (const auto& [name, value] : machine) ASSERT_FALSE(value.empty()) << WideToUtf8(name);
  // A name only the machine's key sets, whose reference resolves from the machine alone.
  const std::wstring machine_only = L"CORVANE_MACHINE_" + test::NewGuidText().substr(1, 8);
  MachineKeyValue machine_value(machine_only, L"%SystemRoot%\\machine-only");
  ASSERT_TRUE(machine_value.ok());
  const std::wstring users_temp = dir_.wpath();
  const std::vector<std::pair<std::wstring, std::wstring>> users_own = {
      {L"TEMP", users_temp},
      {L"TMP", users_temp},
      {L"USERNAME", L"planted-user"},
      {L"USERPROFILE", L"C:\\users\\planted"},
      {L"APPDATA", L"C:\\users\\planted\\roaming"},
      {L"LOCALAPPDATA", L"C:\\users\\planted\\local"},
      {L"HOMEDRIVE", L"P:"},
      {L"HOMEPATH", L"\\planted"},
  };
  const std::wstring computer = ProcessVariable(L"COMPUTERNAME");
  std::wstring names = L"PATH,COMPUTERNAME,COR_PROFILER,CORVANE_ONLY_THE_USERS," + machine_only;
  for (const auto& list : {machine, users_own}) {
    for (const auto& entry : list) names += L"," + entry.first;
  }
  const fs::path exe = CopyHelper(L"Setup.exe");

  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    test::ScopedEnvironment env;
    auto planted = [](const std::wstring& name) {
      return name == L"SystemDrive" ? std::wstring(L"Q:") : L"C:\\planted\\" + name;
    };
    for (const auto& entry : machine) ASSERT_TRUE(env.Set(entry.first, planted(entry.first)));
    ASSERT_TRUE(env.Set(machine_only, planted(machine_only)));
    for (const auto& [name, value] : users_own) ASSERT_TRUE(env.Set(name, value));
    ASSERT_TRUE(env.Set(L"COR_PROFILER", planted(L"COR_PROFILER")));
    ASSERT_TRUE(env.Set(L"CORVANE_ONLY_THE_USERS", planted(L"CORVANE_ONLY_THE_USERS")));
    const std::wstring planted_path = L"C:\\planted\\bin;" + ProcessVariable(L"PATH");
    ASSERT_TRUE(env.Set(L"Path", planted_path));

    const base::AdoptedEnvironment adopted = base::AdoptMachineEnvironment(elevated);
    EXPECT_EQ(adopted.elevated, elevated);
    EXPECT_EQ(adopted.set_error, 0u);
    EXPECT_EQ(adopted.key_error, 0u);
    EXPECT_TRUE(adopted.missing.empty()) << WideToUtf8(adopted.missing.empty() ? L"" : adopted.missing[0]);

    // The process itself.
    for (const auto& [name, value] : machine) {
      const std::wstring expected = elevated ? value : planted(name);
      EXPECT_EQ(ProcessVariable(name), expected) << WideToUtf8(name);
      EXPECT_EQ(RuntimeVariable(name), expected) << WideToUtf8(name);
    }
    EXPECT_EQ(ProcessVariable(machine_only), elevated ? windows + L"\\machine-only" : planted(machine_only));
    for (const auto& [name, value] : users_own) {
      EXPECT_EQ(ProcessVariable(name), value) << WideToUtf8(name);
      EXPECT_EQ(RuntimeVariable(name), value) << WideToUtf8(name);
    }
    EXPECT_EQ(ProcessVariable(L"COR_PROFILER"), elevated ? L"<none>" : planted(L"COR_PROFILER"));
    EXPECT_EQ(RuntimeVariable(L"COR_PROFILER"), elevated ? L"<none>" : planted(L"COR_PROFILER"));
    EXPECT_EQ(ProcessVariable(L"CORVANE_ONLY_THE_USERS"), planted(L"CORVANE_ONLY_THE_USERS"));
    EXPECT_EQ(ProcessVariable(L"Path") == planted_path, !elevated);

    // A program it starts, by both routes.
    const auto seen_by_both = EnvironmentsSeen(exe, names, elevated);
    ASSERT_EQ(seen_by_both.size(), 2u);
    for (const auto& seen : seen_by_both) {
      for (const auto& [name, value] : machine) {
        // Wine's start of a process sets these itself, whatever the block it is given.
        if (!elevated && (name == L"SystemRoot" || name == L"SystemDrive" || name == L"ProgramFiles" ||
                          name == L"CommonProgramFiles")) {
          continue;
        }
        EXPECT_EQ(seen[WideToUtf8(name)], WideToUtf8(elevated ? value : planted(name))) << WideToUtf8(name);
      }
      EXPECT_EQ(seen[WideToUtf8(machine_only)],
                WideToUtf8(elevated ? windows + L"\\machine-only" : planted(machine_only)));
      for (const auto& [name, value] : users_own) {
        // The program started by full path has a temp folder of its own (the next test).
        if (elevated && &seen == &seen_by_both[0] && (name == L"TEMP" || name == L"TMP")) {
          EXPECT_TRUE(IsChildTempOf(seen[WideToUtf8(name)].get<std::string>(), private_.path())) << seen;
          continue;
        }
        EXPECT_EQ(seen[WideToUtf8(name)], WideToUtf8(value)) << WideToUtf8(name);
      }
      if (computer == L"<none>") {
        EXPECT_TRUE(seen["COMPUTERNAME"].is_null());
      } else {
        EXPECT_EQ(seen["COMPUTERNAME"], WideToUtf8(computer));
      }
      EXPECT_EQ(seen["COR_PROFILER"].is_null(), elevated);
      EXPECT_EQ(seen["CORVANE_ONLY_THE_USERS"].is_null(), elevated);
      ASSERT_TRUE(seen["PATH"].is_string());
      std::string path = seen["PATH"].get<std::string>();
      if (!elevated) {
        EXPECT_EQ(path, WideToUtf8(planted_path));
        continue;
      }
      for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(path.find("planted"), std::string::npos) << path;
      EXPECT_NE(path.find(lower_system), std::string::npos) << path;
    }
  }
}

// Elevated, a program started by its full path (a component's set-up, the uninstaller, the
// context-menu program, regsvr32) gets TEMP and TMP naming a folder of its own, made for the
// administrators in the private folders' parent and removed once the program has ended: set-up
// programs unpack and load code from their temp folder, which any program of the user could
// write. The self-update child (this program) keeps the user's temp. Without the folder nothing
// is started.
TEST_F(Processes, ElevatedChildrenGetATempFolderOfTheirOwn) {
  const fs::path exe = CopyHelper(L"Setup.exe");
  const std::wstring users_temp = (dir_ / L"users-temp").wstring();
  test::ScopedEnvironment env;
  ASSERT_TRUE(env.Set(L"TEMP", users_temp));
  ASSERT_TRUE(env.Set(L"TMP", users_temp));
  auto elevated = ProgramStartSeams::Elevated().Override([] { return true; });
  const std::wstring ready_name = L"corvane-childtemp-ready-" + test::NewGuidText();
  const std::wstring go_name = L"corvane-childtemp-go-" + test::NewGuidText();
  const base::ScopedHandle ready(::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  const base::ScopedHandle go(::CreateEventW(nullptr, TRUE, FALSE, go_name.c_str()));
  ASSERT_TRUE(ready && go);

  base::ScopedHandle process;
  ASSERT_EQ(ShellExecuteStart(exe.wstring(),
                              Record() + L" --helper-env=TEMP,TMP --helper-ready=" + ready_name + L" --helper-wait=" +
                                  go_name,
                              L"", SW_HIDE, &process),
            0u);
  ASSERT_TRUE(process);
  ASSERT_EQ(::WaitForSingleObject(ready.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  const auto records = test::ReadRecords(record_);
  ASSERT_EQ(records.size(), 1u);
  const std::string temp = records[0]["env"]["TEMP"].get<std::string>();
  EXPECT_TRUE(IsChildTempOf(temp, private_.path())) << temp;
  EXPECT_EQ(records[0]["env"]["TMP"], temp);
  EXPECT_TRUE(fs::is_directory(Utf8ToWide(temp))) << "made before the program started";

  ::SetEvent(go.get());
  uint32_t code = 1;
  ASSERT_EQ(WaitForExit(process.get(), &code, 60000), 0u);
  EXPECT_EQ(code, 0u);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !fs::exists(Utf8ToWide(temp));
    if (!gone) ::Sleep(100);
  }
  EXPECT_TRUE(gone) << "still there after the program ended: " << temp;

  // The self-update child keeps the user's temp, and no folder is made for it.
  fs::remove(record_);
  HANDLE child = StartProcess(exe.wstring(), Record() + L" --helper-env=TEMP,TMP");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(test::WaitAndClose(child), 0u);
  const auto own = test::ReadRecords(record_);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["env"]["TEMP"], WideToUtf8(users_temp));
  EXPECT_EQ(own[0]["env"]["TMP"], WideToUtf8(users_temp));
  EXPECT_TRUE(fs::is_empty(private_.path()));

  // No private folders' parent: not started, with the reason.
  fs::remove(record_);
  auto no_parent = ProgramStartSeams::ChildTempParent().Override([](DWORD* error) {
    *error = ERROR_INVALID_OWNER;
    return std::wstring();
  });
  EXPECT_EQ(ShellExecuteOpen(exe.wstring(), Record(), &code, true, L"", SW_HIDE, 60000),
            static_cast<DWORD>(ERROR_INVALID_OWNER));
  EXPECT_FALSE(fs::exists(record_));
}

// Set-up programs and uninstallers copy themselves into their temp folder, start the copy and
// end at once; the copy then uses what it unpacked there. So an elevated child's temp folder
// goes only once the last program of its job has ended, and a folder whose job cannot be had,
// or whose programs outlive the watch, is left to the next start's clean-up. The installer's
// own wait is for the program it started.
TEST_F(Processes, AChildsTempFolderStaysUntilTheLastProgramItStartedEnds) {
  const fs::path exe = CopyHelper(L"Setup.exe");
  auto elevated = ProgramStartSeams::Elevated().Override([] { return true; });
  struct Case {
    const char* what;
    uint32_t watch_ms;
    DWORD assign_error;
    bool removed;
  };
  const Case cases[] = {
      {"removed once the copy has ended", 12u * 60u * 60u * 1000u, ERROR_SUCCESS, true},
      {"left when its programs outlive the watch", 1u, ERROR_SUCCESS, false},
      {"left when the child cannot be put in a job of its own", 12u * 60u * 60u * 1000u, ERROR_ACCESS_DENIED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(record_);
    auto watch = ProgramStartSeams::ChildTempWatchMs().Override(c.watch_ms);
    std::optional<base::Seam<std::function<DWORD(HANDLE, HANDLE)>>::ScopedOverride> refused;
    if (c.assign_error != ERROR_SUCCESS) {
      refused.emplace(ProgramStartSeams::AssignToJob().Override([&c](HANDLE, HANDLE) { return c.assign_error; }));
    }
    test::NamedEvent ready, release;
    base::ScopedHandle process;
    ASSERT_EQ(ShellExecuteStart(exe.wstring(),
                                Record() + L" --helper-env=TEMP --helper-relaunch=Setup.copy.exe --helper-ready=" +
                                    ready.name() + L" --helper-wait=" + release.name(),
                                L"", SW_HIDE, &process),
              0u);
    uint32_t code = 1;
    ASSERT_EQ(WaitForExit(process.get(), &code, 60000), 0u);
    EXPECT_EQ(code, 0u);
    ASSERT_TRUE(ready.Wait(60000));
    auto records = test::ReadRecords(record_);
    ASSERT_EQ(records.size(), 2u);
    const std::string temp = records[0]["env"]["TEMP"].get<std::string>();
    EXPECT_TRUE(IsChildTempOf(temp, private_.path())) << temp;
    EXPECT_EQ(records[1]["env"]["TEMP"], temp);
    ASSERT_EQ(records[1]["pid"], records[0]["relaunched_pid"]);
    const base::ScopedHandle copy(::OpenProcess(SYNCHRONIZE, FALSE, records[1]["pid"].get<DWORD>()));
    ASSERT_TRUE(copy);
    // A removal at the child's end comes within moments of it.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(fs::exists(Utf8ToWide(temp) + L"\\Setup.copy.exe.payload")) << "gone while the copy runs";
      ::Sleep(100);
    }

    release.Set();
    ASSERT_EQ(::WaitForSingleObject(copy.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
    records = test::ReadRecords(record_);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2]["read"], "payload") << "the copy could not read its temp folder";
    bool gone = false;
    for (int i = 0; i < (c.removed ? 300 : 20) && !gone; ++i) {
      gone = !fs::exists(Utf8ToWide(temp));
      if (!gone) ::Sleep(100);
    }
    EXPECT_EQ(gone, c.removed) << temp;
  }
}

// A set-up or uninstaller that starts the product at its end starts it out of its job
// (CREATE_BREAKAWAY_FROM_JOB), so that it outlives the set-up: that start succeeds, and the
// program so started inherits the set-up's TEMP. It keeps the folder while it runs: its temp
// files can still be made once the set-up and everything in the job have ended, the next start's
// clean-up would leave the folder to it, and the folder goes once it has ended. Started by the
// child itself, or by the child's copy of itself in its temp folder (a member the job's port
// names).
TEST_F(Processes, AProgramStartedOutOfTheJobKeepsTheTempFolderUntilItEnds) {
  const fs::path exe = CopyHelper(L"Setup.exe");
  auto elevated = ProgramStartSeams::Elevated().Override([] { return true; });
  const struct {
    const char* what;
    const wchar_t* relaunch;
  } cases[] = {
      {"started by the child", L""},
      {"started by the child's copy in its temp folder", L" --helper-relaunch=Setup.copy.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(record_);
    const bool relaunched = *c.relaunch != L'\0';
    test::NamedEvent ready, release;
    base::ScopedHandle process;
    ASSERT_EQ(ShellExecuteStart(exe.wstring(),
                                Record() + L" --helper-env=TEMP --helper-start-breakaway --helper-temp-file" +
                                    c.relaunch + L" --helper-ready=" + ready.name() + L" --helper-wait=" +
                                    release.name(),
                                L"", SW_HIDE, &process),
              0u);
    uint32_t code = 1;
    ASSERT_EQ(WaitForExit(process.get(), &code, 60000), 0u);
    EXPECT_EQ(code, 0u) << "the start out of the job failed";
    ASSERT_TRUE(ready.Wait(60000));
    auto records = test::ReadRecords(record_);
    const size_t count = relaunched ? 3 : 2;
    ASSERT_EQ(records.size(), count);
    const nlohmann::json starter = records[count - 2];
    const nlohmann::json outside_record = records[count - 1];
    EXPECT_EQ(starter["in_job"], true) << starter;
    EXPECT_EQ(starter["breakaway_error"], 0) << starter;
    ASSERT_EQ(outside_record["pid"], starter["breakaway_pid"]);
    EXPECT_EQ(outside_record["in_job"], false) << outside_record;
    const std::string temp = records[0]["env"]["TEMP"].get<std::string>();
    EXPECT_TRUE(IsChildTempOf(temp, private_.path())) << temp;
    EXPECT_EQ(outside_record["env"]["TEMP"], temp);
    const base::ScopedHandle outside(::OpenProcess(SYNCHRONIZE, FALSE, outside_record["pid"].get<DWORD>()));
    ASSERT_TRUE(outside);
    // The job is empty once the starter has ended (the copy's end is not waited for here: by
    // then it has only to return), and a removal at the job's end comes within moments of it.
    if (relaunched) {
      if (const base::ScopedHandle copy(::OpenProcess(SYNCHRONIZE, FALSE, starter["pid"].get<DWORD>())); copy) {
        ASSERT_EQ(::WaitForSingleObject(copy.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
      }
    }
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(fs::is_directory(Utf8ToWide(temp))) << "gone while the program out of the job runs";
      ::Sleep(100);
    }
    DWORD attributes = 0;
    const base::ScopedHandle parent = base::OpenNoFollow(
        private_.wpath(), FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        &attributes);
    ASSERT_TRUE(parent);
    EXPECT_TRUE(ChildTempFolderInUse(parent.get(), private_.wpath(), Utf8ToWide(temp).substr(private_.wpath().size() + 1)))
        << "the next start's clean-up would take the folder from it";

    release.Set();
    ASSERT_EQ(::WaitForSingleObject(outside.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
    records = test::ReadRecords(record_);
    ASSERT_EQ(records.size(), count + (relaunched ? 2 : 1));
    EXPECT_EQ(records.back()["temp_file"], 0) << "its temp folder did not serve it after the job ended";
    if (relaunched) {
      EXPECT_EQ(records[count]["read"], "payload") << "what the copy unpacked was gone";
    }
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
      gone = !fs::exists(Utf8ToWide(temp));
      if (!gone) ::Sleep(100);
    }
    EXPECT_TRUE(gone) << "still there after the program out of the job ended: " << temp;
  }
}

// The product a set-up starts out of its job may start a program of its own (its engine) and
// end before it, the program going on with the same TEMP: the folder stays while that program
// runs (the watch follows the product it found to what it starts), the next start's clean-up
// leaves it to it too, and it goes once the program has ended.
TEST_F(Processes, AProgramTheProductStartsKeepsTheTempFolderAfterTheProductEnds) {
  const fs::path exe = CopyHelper(L"Setup.exe");
  auto elevated = ProgramStartSeams::Elevated().Override([] { return true; });
  test::NamedEvent ready, linger, release;
  base::ScopedHandle process;
  ASSERT_EQ(ShellExecuteStart(exe.wstring(),
                              Record() + L" --helper-env=TEMP --helper-start-breakaway --helper-start-child"
                                         L" --helper-temp-file --helper-linger=" +
                                  linger.name() + L" --helper-ready=" + ready.name() + L" --helper-wait=" +
                                  release.name(),
                              L"", SW_HIDE, &process),
            0u);
  uint32_t code = 1;
  ASSERT_EQ(WaitForExit(process.get(), &code, 60000), 0u);
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(ready.Wait(60000));
  auto records = test::ReadRecords(record_);
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(records[1]["pid"], records[0]["breakaway_pid"]);
  ASSERT_EQ(records[2]["pid"], records[1]["child_pid"]);
  EXPECT_EQ(records[2]["in_job"], false) << records[2];
  const std::string temp = records[0]["env"]["TEMP"].get<std::string>();
  EXPECT_TRUE(IsChildTempOf(temp, private_.path())) << temp;
  EXPECT_EQ(records[2]["env"]["TEMP"], temp);
  const base::ScopedHandle product(::OpenProcess(SYNCHRONIZE, FALSE, records[1]["pid"].get<DWORD>()));
  const base::ScopedHandle engine(::OpenProcess(SYNCHRONIZE, FALSE, records[2]["pid"].get<DWORD>()));
  ASSERT_TRUE(product);
  ASSERT_TRUE(engine);
  // The job has ended with the set-up; the watch finds the product within moments of it.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(fs::is_directory(Utf8ToWide(temp))) << "gone while the product runs";
    ::Sleep(100);
  }
  linger.Set();
  ASSERT_EQ(::WaitForSingleObject(product.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(fs::is_directory(Utf8ToWide(temp))) << "gone while the product's program runs";
    ::Sleep(100);
  }
  DWORD attributes = 0;
  const base::ScopedHandle parent =
      base::OpenNoFollow(private_.wpath(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes);
  ASSERT_TRUE(parent);
  EXPECT_TRUE(
      ChildTempFolderInUse(parent.get(), private_.wpath(), Utf8ToWide(temp).substr(private_.wpath().size() + 1)))
      << "the next start's clean-up would take the folder from the product's program";

  release.Set();
  ASSERT_EQ(::WaitForSingleObject(engine.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  records = test::ReadRecords(record_);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3]["temp_file"], 0) << "its temp folder did not serve it after the product ended";
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !fs::exists(Utf8ToWide(temp));
    if (!gone) ::Sleep(100);
  }
  EXPECT_TRUE(gone) << "still there after the product's program ended: " << temp;
}

// Purpose: a start without a working folder gives the program its own folder, a URL the folder of the program
// its scheme opens with (else the system folder), never this process's working folder.
TEST_F(Processes, StartedProgramsWorkInTheirOwnFolder) {
  ASSERT_NE(fs::current_path(), dir_.path());
  const fs::path exe = CopyHelper(L"Setup.exe");
  uint32_t code = 1;
  EXPECT_EQ(ShellExecuteOpen(exe.wstring(), Record(), &code, true, L"", SW_HIDE, 30000), 0u);
  const auto records = test::ReadRecords(record_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Utf8ToWide(records[0]["cwd"].get<std::string>()), dir_.wpath());

  EXPECT_EQ(WorkingFolderFor(L"C:\\Program Files\\Store\\store.exe"), L"C:\\Program Files\\Store");
  EXPECT_EQ(WorkingFolderFor(L"C:\\store.exe"), L"C:\\");
  wchar_t system_dir[MAX_PATH] = {};
  ::GetSystemDirectoryW(system_dir, MAX_PATH);
  for (const wchar_t* url : {L"https://example.invalid/agreement", L"nosuchscheme-corvane://x"}) {
    SCOPED_TRACE(WideToUtf8(url));
    EXPECT_TRUE(IsUrl(url));
    const std::wstring folder = WorkingFolderFor(url);
    EXPECT_FALSE(folder.empty());
    EXPECT_NE(fs::path(folder), fs::current_path());
  }
  EXPECT_EQ(WorkingFolderFor(L"nosuchscheme-corvane://x"), system_dir);
  EXPECT_FALSE(IsUrl(L"C:\\a://b"));
}

TEST(RegisterComDll, RunsRegsvr32FromSystemFolderWithQuotedPath) {
  wchar_t system_dir[MAX_PATH] = {};
  ::GetSystemDirectoryW(system_dir, MAX_PATH);
  const std::wstring dll = L"C:\\Program Files\\Some Folder\\ctx menu.dll";
  EXPECT_EQ(RegisterComDllCommandLine(dll),
            L"\"" + std::wstring(system_dir) + L"\\regsvr32.exe\" /s \"C:\\Program Files\\Some Folder\\ctx menu.dll\"");
  // It starts (so not -1) and fails on a DLL that does not exist.
  const DWORD code = RegisterComDll(L"C:\\no such folder\\missing.dll");
  EXPECT_NE(code, static_cast<DWORD>(-1));
  EXPECT_NE(code, 0u);
}

TEST(ProcessTables, SecuritySoftwareWeights) {
  const auto& weights = SecuritySoftwareWeights();
  EXPECT_EQ(weights.size(), 5u);
  EXPECT_EQ(weights.at(L"Gardwell"), 1);
  EXPECT_EQ(weights.at(L"360"), 10);
  EXPECT_EQ(weights.at(L"\u91d1\u5c71"), 100);
  EXPECT_EQ(weights.at(L"\u745e\u661f"), 1000);
  EXPECT_EQ(weights.at(L"\u706b\u7ed2"), 10000);

  EXPECT_EQ(SumSecuritySoftwareWeights({L"360 Total Security", L"\u706b\u7ed2\u5b89\u5168"}), 10010);
  EXPECT_EQ(SumSecuritySoftwareWeights({L"360 Safe", L"360 Total Security"}), 10);
  EXPECT_EQ(SumSecuritySoftwareWeights({L"Windows Defender"}), 0);
  EXPECT_TRUE(ProcessCpuSamplers().samplers.empty());
}

}  // namespace

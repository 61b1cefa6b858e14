// Starting the store or a web page from an elevated process: which way it is started, with which working folder.
#include "base/desktop_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/folder_trust.h"
#include "base/process.h"
#include "base/system_helpers.h"
#include "helper_process.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

// Records what each way was asked to start; each answers what the test sets.
class DesktopStart : public ::testing::Test {
 protected:
  DesktopStart() {
    fs::copy_file(test::HelperExe(), exe_);
  }
  base::Seam<std::function<bool()>>::ScopedOverride Elevated(bool elevated) {
    return DesktopStartSeams::Elevated().Override([elevated] { return elevated; });
  }
  base::Seam<std::function<HRESULT(const DesktopStartRequest&)>>::ScopedOverride Shell(HRESULT answer) {
    return DesktopStartSeams::ThroughShell().Override([this, answer](const DesktopStartRequest& r) {
      std::lock_guard lock(mutex_);
      shell_.push_back(r);
      return answer;
    });
  }
  base::Seam<std::function<DWORD(const DesktopStartRequest&)>>::ScopedOverride Direct(DWORD answer) {
    return DesktopStartSeams::Direct().Override([this, answer](const DesktopStartRequest& r) {
      direct_.push_back(r);
      return answer;
    });
  }

  test::ScratchDir dir_{L"desk"};
  fs::path exe_ = dir_ / L"Corvane Store.exe";
  std::mutex mutex_;
  std::vector<DesktopStartRequest> shell_;
  std::vector<DesktopStartRequest> direct_;
};

// Purpose: elevated, only the shell's process starts it, and a start it did not make fails without a start from
// here (that one would run as administrator); not elevated, the usual start only; each with the program's own
// folder (or the one given) as working folder.
TEST_F(DesktopStart, RouteAndWorkingFolder) {
  struct Case {
    bool elevated;
    HRESULT shell;
    DWORD direct;
    size_t shell_calls, direct_calls;
    DWORD result;
  };
  const Case cases[] = {
      {true, S_OK, 0, 1, 0, 0},
      {true, E_NOINTERFACE, 0, 1, 0, ERROR_NOT_SUPPORTED},
      {true, S_FALSE, 0, 1, 0, ERROR_NOT_SUPPORTED},
      {true, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), 0, 1, 0, ERROR_ACCESS_DENIED},
      {false, S_OK, 0, 0, 1, 0},
      {false, S_OK, ERROR_BAD_EXE_FORMAT, 0, 1, ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.elevated << " 0x" << std::hex << c.shell << " " << c.direct);
    shell_.clear();
    direct_.clear();
    auto elevated = Elevated(c.elevated);
    auto shell = Shell(c.shell);
    auto direct = Direct(c.direct);
    EXPECT_EQ(StartAsDesktopUser(exe_.wstring(), L"--a \"b\"", L"", SW_SHOWNORMAL), c.result);
    ASSERT_EQ(shell_.size(), c.shell_calls);
    ASSERT_EQ(direct_.size(), c.direct_calls);
    for (const auto* list : {&shell_, &direct_}) {
      for (const DesktopStartRequest& r : *list) {
        EXPECT_EQ(r.file, exe_.wstring());
        EXPECT_EQ(r.parameters, L"--a \"b\"");
        EXPECT_EQ(r.directory, dir_.wpath());
        EXPECT_EQ(r.show, SW_SHOWNORMAL);
      }
    }
  }

  // A folder the caller gives is kept; a web page gets the folder of the program that opens it.
  auto elevated = Elevated(true);
  auto shell = Shell(S_OK);
  shell_.clear();
  EXPECT_EQ(StartAsDesktopUser(exe_.wstring(), L"", (dir_ / L"x").wstring(), SW_HIDE), 0u);
  EXPECT_EQ(StartAsDesktopUser(L"https://example.invalid/privacy", L"", L"", SW_SHOWNORMAL), 0u);
  ASSERT_EQ(shell_.size(), 2u);
  EXPECT_EQ(shell_[0].directory, (dir_ / L"x").wstring());
  EXPECT_EQ(shell_[0].show, SW_HIDE);
  EXPECT_EQ(shell_[1].directory, WorkingFolderFor(L"https://example.invalid/privacy"));
  EXPECT_NE(fs::path(shell_[1].directory), fs::current_path());
}

// Purpose: a program that is not there, or a file that is no program this system runs, is a failed start on
// either way, found before the shell's process or the usual start is asked; an empty name too.
TEST_F(DesktopStart, MissingOrNonProgramFails) {
  auto shell = Shell(S_OK);
  auto direct = Direct(0);
  test::WriteFileBytes(dir_ / L"notes.exe", "plain text\r\n");
  test::WriteFileBytes(dir_ / L"dos.exe", "MZ" + std::string(510, '\0'));
  fs::create_directory(dir_ / L"folder.exe");
  for (bool is_elevated : {true, false}) {
    SCOPED_TRACE(is_elevated);
    auto elevated = Elevated(is_elevated);
    EXPECT_EQ(StartAsDesktopUser((dir_ / L"missing.exe").wstring(), L"", L"", SW_SHOWNORMAL),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(StartAsDesktopUser(L"", L"", L"", SW_SHOWNORMAL), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    for (const wchar_t* name : {L"notes.exe", L"dos.exe"}) {
      EXPECT_EQ(StartAsDesktopUser((dir_ / name).wstring(), L"", L"", SW_SHOWNORMAL),
                static_cast<DWORD>(ERROR_BAD_EXE_FORMAT))
          << WideToUtf8(name);
    }
    EXPECT_NE(StartAsDesktopUser((dir_ / L"folder.exe").wstring(), L"", L"", SW_SHOWNORMAL), 0u);
  }
  EXPECT_TRUE(shell_.empty());
  EXPECT_TRUE(direct_.empty());
}

// Purpose: a shell process that does not answer ends the start after the wait, without a second start here.
TEST_F(DesktopStart, HungShellIsBounded) {
  auto elevated = Elevated(true);
  auto direct = Direct(0);
  auto wait = DesktopStartSeams::ShellWait().Override(std::chrono::milliseconds(50));
  const HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto shell = DesktopStartSeams::ThroughShell().Override([release](const DesktopStartRequest&) {
    ::WaitForSingleObject(release, 60000);
    return S_OK;
  });
  EXPECT_EQ(StartAsDesktopUser(exe_.wstring(), L"", L"", SW_SHOWNORMAL), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_TRUE(direct_.empty());
  ::SetEvent(release);  // the late answer lands in state nobody waits on; the handle stays for it
}

// Purpose: the caller's wait decides how the start waits for the shell: its error ends the start (without a second
// start here), and an answer that comes within it is the start's result.
TEST_F(DesktopStart, CallersWaitForTheShell) {
  auto elevated = Elevated(true);
  auto direct = Direct(0);
  auto shell = Shell(S_OK);
  std::vector<std::chrono::milliseconds> bounds;
  auto bound = DesktopStartSeams::ShellWait().Override(std::chrono::milliseconds(20000));
  const ShellAnswerWait gives_up = [&](HANDLE, std::chrono::milliseconds b) -> DWORD {
    bounds.push_back(b);
    return ERROR_CANCELLED;
  };
  EXPECT_EQ(StartAsDesktopUser(exe_.wstring(), L"", L"", SW_SHOWNORMAL, gives_up), static_cast<DWORD>(ERROR_CANCELLED));
  const ShellAnswerWait waits = [&](HANDLE answered, std::chrono::milliseconds b) -> DWORD {
    bounds.push_back(b);
    return ::WaitForSingleObject(answered, 20000) == WAIT_OBJECT_0 ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_TIMEOUT);
  };
  EXPECT_EQ(StartAsDesktopUser(exe_.wstring(), L"", L"", SW_SHOWNORMAL, waits), 0u);
  EXPECT_EQ(bounds, std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(20000)));
  EXPECT_TRUE(direct_.empty());
}

// Purpose: the desktop shell's process is found by the shell's window and its token read (its elevation and its
// user); under Wine every process reads elevated, as the same user.
TEST(DesktopShell, TokenReadFromTheShellsProcess) {
  DesktopShellToken shell;
  ASSERT_TRUE(ReadDesktopShellToken(&shell)) << ::GetLastError();
  EXPECT_FALSE(shell.user.empty());
  if (base::SystemRunsUnderWine()) {
    EXPECT_EQ(shell.elevation.TokenIsElevated, 1u);
    std::wstring own;
    ASSERT_TRUE(ReadProcessTokenUser(::GetCurrentProcess(), &own)) << ::GetLastError();
    EXPECT_EQ(shell.user, own);
  }
}

// Purpose: the shell's window is the one GetShellWindow names; without one, the desktop the shell's automation lists
// is taken under Wine only (its shell keeps no shell window): on Windows that automation is served by a process of
// the desktop's user, which could name an elevated process's window, so there no shell window is no shell.
TEST(DesktopShell, AutomationsWindowOnlyUnderWine) {
  // A window of this process stands for whichever window is named: its token is this process's.
  const HWND window = ::CreateWindowExW(0, L"STATIC", L"shell", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                        nullptr);
  ASSERT_NE(window, nullptr);
  std::wstring own;
  ASSERT_TRUE(ReadProcessTokenUser(::GetCurrentProcess(), &own)) << ::GetLastError();
  const struct {
    const char* what;
    HWND shell_window;
    bool wine;
    bool found;
    int listed_asked;
  } cases[] = {
      {"a shell window, Windows", window, false, true, 0},
      {"a shell window, Wine", window, true, true, 0},
      {"no shell window, Windows", nullptr, false, false, 0},
      {"no shell window, Wine", nullptr, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> listed_asked{0};
    auto shell_window = DesktopStartSeams::ShellWindow().Override([&c] { return c.shell_window; });
    auto under_wine = DesktopStartSeams::UnderWine().Override([&c] { return c.wine; });
    auto listed = DesktopStartSeams::ListedDesktop().Override([&listed_asked, window](HWND* found) {
      ++listed_asked;
      *found = window;
      return S_OK;
    });
    DesktopShellToken shell;
    ::SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(ReadDesktopShellToken(&shell), c.found ? TRUE : FALSE);
    EXPECT_EQ(listed_asked.load(), c.listed_asked);
    if (c.found) {
      EXPECT_EQ(shell.user, own);
    } else {
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    }
  }
  ::DestroyWindow(window);
}

// Purpose: on this system, as it is, the program starts (by whichever way works here) in its own folder.
TEST_F(DesktopStart, RealStartRunsInOwnFolder) {
  // Wine's shell on a loaded test machine may answer later than the bound a person waits; what
  // is checked here is the folder the program starts in.
  auto patient = DesktopStartSeams::ShellWait().Override(std::chrono::milliseconds(60000));
  const fs::path record = dir_ / L"r.jsonl";
  test::NamedEvent ready;
  ASSERT_EQ(StartAsDesktopUser(exe_.wstring(),
                               L"--helper-record=\"" + record.wstring() + L"\" --helper-ready=" + ready.name(), L"",
                               SW_HIDE),
            0u);
  ASSERT_TRUE(ready.Wait(60000));
  const auto records = test::ReadRecords(record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Utf8ToWide(records[0]["cwd"].get<std::string>()), dir_.wpath());
}

}  // namespace

// Named mutexes within one process and across processes (the helper program holds or probes).
#include "base/named_mutex.h"

#include <gtest/gtest.h>

#include "base/system_helpers.h"
#include "helper_process.h"
#include "scratch.h"

namespace {

// A GUID suffix keeps each name apart from every other test and every earlier run, so no leftover
// or parallel holder can make an acquire report held.
std::string UniqueName() { return "corvane-test-mutex-" + WideToUtf8(test::NewGuidText()); }

// A second process that holds `name` until released.
class Holder {
 public:
  // Starts the helper with the name to acquire, the global flag and two event names: the helper
  // signals the first once it holds the mutex, then waits on the second before letting go.
  Holder(const std::string& name, bool global) {
    child_ = test::StartHelper(test::HelperExe(), L"--helper-acquire=" + Utf8ToWide(name) +
                                                      (global ? L" --helper-global" : L"") +
                                                      L" --helper-ready=" + ready_.name() +
                                                      L" --helper-wait=" + release_.name());
    // started_ is true only when the child launched and signalled ready within 30 seconds; callers
    // assert on it before relying on the mutex being held.
    started_ = child_ && ready_.Wait(30000);
  }
  ~Holder() { Release(); }
  bool started() const { return started_; }
  // Signals the child to let go, then waits for it to exit, so the mutex is free once this
  // returns. Clearing child_ makes a second call, such as the destructor's, do nothing.
  void Release() {
    if (!child_) return;
    release_.Set();
    test::WaitAndClose(child_);
    child_ = nullptr;
  }

 private:
  test::NamedEvent ready_, release_;
  HANDLE child_ = nullptr;
  bool started_ = false;
};

// Asks a second process whether `name` is held, as another installer would.
bool HeldForOtherProcess(const std::string& name, bool global) {
  test::ScratchDir dir(L"probe");
  const auto record = dir / L"r.jsonl";
  // Runs the helper to completion: it tries the name and writes what it found as JSON lines to the
  // record path, which is quoted so a path with spaces stays one argument.
  test::WaitAndClose(test::StartHelper(test::HelperExe(), L"--helper-acquire=" + Utf8ToWide(name) +
                                                              (global ? L" --helper-global" : L"") +
                                                              L" --helper-record=\"" + record.wstring() + L"\""));
  const auto records = test::ReadRecords(record);
  // Anything but exactly one record, or a record without held_elsewhere, counts as not held.
  return records.size() == 1 && records[0].value("held_elsewhere", false);
}

TEST(NamedMutex, SameProcessAcquireAndRelease) {
  for (bool global : {false, true}) {
    const std::string name = UniqueName();
    // AcquireNamedMutex returns whether the name was already held. False here means this call
    // created the mutex and kept its handle.
    EXPECT_FALSE(AcquireNamedMutex(name, global));
    // A second acquire in the same process reports held but keeps no second handle. The two
    // releases below show this: the first returns true and the second finds nothing.
    EXPECT_TRUE(AcquireNamedMutex(name, global));
    EXPECT_TRUE(ReleaseNamedMutex(name, global));
    EXPECT_FALSE(ReleaseNamedMutex(name, global));
    // The name vanished with its only handle.
    EXPECT_FALSE(AcquireNamedMutex(name, global));
    // Drops the handle kept by the acquire just above, so the loop leaves nothing behind.
    EXPECT_TRUE(ReleaseNamedMutex(name, global));
  }
}

TEST(NamedMutex, HeldByAnotherProcess) {
  for (bool global : {false, true}) {
    const std::string name = UniqueName();
    Holder holder(name, global);
    ASSERT_TRUE(holder.started());
    // The helper holds the name, so acquire reports true and keeps nothing; the release then has
    // no handle of ours to drop.
    EXPECT_TRUE(AcquireNamedMutex(name, global));
    EXPECT_FALSE(ReleaseNamedMutex(name, global));  // not ours
    holder.Release();
    // Once the helper has exited, the name is free again and this process takes it.
    EXPECT_FALSE(AcquireNamedMutex(name, global));
    EXPECT_TRUE(ReleaseNamedMutex(name, global));
  }
}

TEST(NamedMutex, OtherProcessSeesOurs) {
  const std::string name = UniqueName();
  // ASSERT, because the probes below mean nothing unless this process created the mutex.
  ASSERT_FALSE(AcquireNamedMutex(name, true));
  EXPECT_TRUE(HeldForOtherProcess(name, true));
  ASSERT_TRUE(ReleaseNamedMutex(name, true));
  // After the release no handle remains, so the helper's own acquire succeeds and reports nothing
  // held elsewhere.
  EXPECT_FALSE(HeldForOtherProcess(name, true));
}

// Replaces the create call with one that returns no handle and leaves ERROR_ACCESS_DENIED as the
// last error.
HANDLE WINAPI FailingCreate(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

TEST(NamedMutex, FailedCreationCountsAsHeldAndStoresNothing) {
  const std::string name = UniqueName();
  {
    // The override lasts only for this block; after it is destroyed the real create is used again,
    // as the acquire on the next lines shows.
    const auto failing = CreateMutexSeam().Override(&FailingCreate);
    // A failed create is reported as held and keeps no handle, so the release after the block
    // returns false.
    EXPECT_TRUE(AcquireNamedMutex(name, false));
  }
  EXPECT_FALSE(ReleaseNamedMutex(name, false));
  EXPECT_FALSE(AcquireNamedMutex(name, false));
  EXPECT_TRUE(ReleaseNamedMutex(name, false));
}

TEST(InstallerMutex, NameRules) {
  struct Case {
    uint64_t channel;
    int action;
    bool elevated;
    std::string name;
    bool global;
  };
  // Action 1 appends the decimal channel and is global only when elevated; actions 0 and 2 use the
  // fixed name, global in both listed cases. The largest uint64 checks that the channel is written
  // in full.
  const Case cases[] = {
      {2000, 1, true, "CorvaneInstaller.exe-2000", true},
      {2000, 1, false, "CorvaneInstaller.exe-2000", false},
      {18446744073709551615ull, 1, false, "CorvaneInstaller.exe-18446744073709551615", false},
      {2000, 0, false, "CorvaneInstaller.exe", true},
      {2000, 2, true, "CorvaneInstaller.exe", true},
  };
  for (const auto& c : cases) {
    const auto m = GetInstallerMutexName(c.channel, c.action, c.elevated);
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.global, c.global) << c.name;
  }
}

TEST(InstallerMutex, DownloadOnlyInstanceHeldByAnotherInstaller) {
  // For example, pid 4660 gives channel 900004660, so runs in separate processes use different
  // names unless their pids agree modulo 100000.
  const uint64_t channel = 900000000ull + (::GetCurrentProcessId() % 100000);
  // The helper holds the name GetInstallerMutexName yields for action 1 when elevated: the channel
  // suffix, global.
  Holder other("CorvaneInstaller.exe-" + std::to_string(channel), true);
  ASSERT_TRUE(other.started());
  EXPECT_TRUE(AcquireInstallerMutex(channel, 1, true));
  EXPECT_FALSE(ReleaseInstallerMutex(channel, 1, true));
  other.Release();
  EXPECT_FALSE(AcquireInstallerMutex(channel, 1, true));
  EXPECT_TRUE(ReleaseInstallerMutex(channel, 1, true));
  // The previous release dropped the only kept handle, so this one finds nothing.
  EXPECT_FALSE(ReleaseInstallerMutex(channel, 1, true));
}

// The fixed names are shared by the whole prefix, so this test program runs alone.
TEST(InstallerMutex, InstanceAndInstallRunningMutexesAcrossProcesses) {
  {
    Holder other("CorvaneInstaller.exe", true);
    ASSERT_TRUE(other.started());
    // Action 0 maps to the fixed global name even when not elevated, so the helper's mutex is
    // seen.
    EXPECT_TRUE(AcquireInstallerMutex(2000, 0, false));
  }
  // The Holder has left scope and its destructor released the helper's mutex, so this acquire
  // creates it.
  EXPECT_FALSE(AcquireInstallerMutex(2000, 0, false));
  EXPECT_TRUE(HeldForOtherProcess("CorvaneInstaller.exe", true));
  EXPECT_TRUE(ReleaseInstallerMutex(2000, 0, false));

  // This name is passed as it stands to AcquireNamedMutex, outside the installer naming rules.
  const std::string installing = "CorvaneInstaller.exe_is_installing";
  {
    Holder other(installing, true);
    ASSERT_TRUE(other.started());
    EXPECT_TRUE(AcquireNamedMutex(installing, true));
  }
  EXPECT_FALSE(AcquireNamedMutex(installing, true));
  EXPECT_TRUE(HeldForOtherProcess(installing, true));
  EXPECT_TRUE(ReleaseNamedMutex(installing, true));
}

}  // namespace

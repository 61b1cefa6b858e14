// The cross-process condition and mutexes: counts, wake-ups and an owner that died.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/system_helpers.h"
#include "ipc/shm_sync.h"
#include "ipc_test_support.h"

namespace {

HANDLE OpenSemaphore(const std::string& name) {
  return ::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, Utf8ToWide(name).c_str());
}

// Each test gets a fresh condition under a unique name, an outer mutex named after it, and its own
// handle on the semaphore the condition is expected to create, so a test can see posts directly
// instead of going through the condition.
class Condition : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ipc_test::UniqueName("cond");
    ASSERT_TRUE(cond_.Open(name_, false));
    ASSERT_TRUE(outer_.Open("Local\\" + name_ + "_outer"));
    // This name must match the one the condition uses internally; if it differs, the open returns
    // null and SetUp fails before any test runs.
    semaphore_ = OpenSemaphore("Local\\_cond_sem_" + name_);
    ASSERT_NE(semaphore_, nullptr);
  }
  void TearDown() override { ::CloseHandle(semaphore_); }
  // A zero-timeout wait that succeeds also takes one count from the semaphore, so each call uses
  // up the post it reports.
  bool SemaphorePosted() { return ::WaitForSingleObject(semaphore_, 0) == WAIT_OBJECT_0; }

  std::string name_;
  ipc::ShmCondition cond_;
  ipc::ShmMutex outer_;
  HANDLE semaphore_ = nullptr;
};

TEST_F(Condition, BroadcastWithoutWaitersPostsNothing) {
  EXPECT_TRUE(cond_.Broadcast());
  EXPECT_FALSE(SemaphorePosted());
}

TEST_F(Condition, TimedOutWaitGivesItsCountBackAndANegativeCountStartsAtOne) {
  for (int32_t start : {0, -5}) {
    *cond_.count_word() = start;
    ASSERT_TRUE(outer_.Lock());
    // Wait is called with the outer mutex held, and a timeout of 0 makes it return false at once.
    EXPECT_FALSE(cond_.Wait(outer_, 0));
    EXPECT_TRUE(outer_.Unlock());
    EXPECT_EQ(*cond_.count_word(), 0) << start;
    // With the count back at 0, Broadcast finds no waiter and must post nothing.
    EXPECT_TRUE(cond_.Broadcast());
    EXPECT_FALSE(SemaphorePosted()) << start;
  }
}

// Both waiters are opened on one base name and share state: the thread waits through one, and the
// main thread broadcasts through the other. The flag is set before Broadcast, so the wake-up it
// causes finds the predicate true.
TEST(Waiter, BroadcastWakesAWaiterWhosePredicateNowHolds) {
  const std::string base = ipc_test::UniqueName("waiter");
  ipc::ShmWaiter waiting, waking;
  ASSERT_TRUE(waiting.Open(base, false));
  ASSERT_TRUE(waking.Open(base, false));
  std::atomic<bool> ready{false};
  ipc::WaitResult result = ipc::WaitResult::kTimeout;
  std::thread thread([&] { result = waiting.WaitFor(ipc::kInfinite, [&] { return ready.load(); }); });
  ready = true;
  EXPECT_TRUE(waking.Broadcast());
  thread.join();
  EXPECT_EQ(result, ipc::WaitResult::kDone);

  // After SetQuit, WaitFor returns kQuit even with an infinite timeout and a predicate that never
  // holds.
  waiting.SetQuit();
  EXPECT_EQ(waiting.WaitFor(ipc::kInfinite, [] { return false; }), ipc::WaitResult::kQuit);
}

TEST(Mutex, OwnerThatDiedIsTakenOverAfterOneLine) {
  const std::string name = "Local\\" + ipc_test::UniqueName("abandoned");
  ipc::ShmMutex mutex;
  ASSERT_TRUE(mutex.Open(name));  // kept open, or the mutex dies with its owner
  // The peer's step locks the named mutex and ends the process while holding it; the test expects
  // 42 as its exit code.
  ipc_test::Peer peer({"unused", "local", "lock-and-die:" + name});
  ASSERT_EQ(peer.Wait(), 42) << peer.output();
  // The capture starts after the peer has ended, so only lines from the Lock and Unlock calls
  // below are counted. The first Lock meets the abandoned mutex and must log exactly one line; the
  // second must log none.
  ipc_test::DiagCapture diag;
  ASSERT_TRUE(mutex.Lock());
  EXPECT_TRUE(mutex.Unlock());
  ASSERT_TRUE(mutex.Lock());
  EXPECT_TRUE(mutex.Unlock());
  const auto lines = diag.Lines(ipc::DiagStream::kStdout);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("fail WaitForSingleObject[")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("]: WAIT_ABANDONED, try again.\n")) << lines[0];
}

}  // namespace

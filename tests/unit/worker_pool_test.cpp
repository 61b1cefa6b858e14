// The worker pool: what a stop does with queued tasks is the caller's choice, and either way
// the stop returns only once no task of the pool can run any more.
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using base::StopMode;
using base::WorkerPool;

struct StopCase {
  const char* name;
  StopMode mode;
  int workers;
  bool queued_run;
};

class WorkerPoolStop : public testing::TestWithParam<StopCase> {};

// Every worker is held inside a task while more are queued; the stop begins, the held tasks
// are let go, and the queue is run or dropped as the mode says.
TEST_P(WorkerPoolStop, SettlesTheQueueAndJoins) {
  const StopCase& c = GetParam();
  WorkerPool pool;
  pool.Start(c.workers);

  // A counter under a lock, not std::latch: this toolchain's latch waits on an atomic whose
  // wake-up can be missed on this platform, and the test then hangs instead of testing the pool.
  std::mutex entered_mutex;
  std::condition_variable entered_cv;
  int entered = 0;
  std::promise<void> gate;
  std::shared_future<void> gate_open = gate.get_future().share();
  std::atomic<int> held_finished{0};
  std::atomic<bool> stop_returned{false};
  std::atomic<int> ran_after_stop{0};
  for (int i = 0; i < c.workers; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      {
        std::lock_guard lock(entered_mutex);
        ++entered;
      }
      entered_cv.notify_all();
      gate_open.wait();
      ++held_finished;
    }));
  }
  {
    std::unique_lock lock(entered_mutex);
    entered_cv.wait(lock, [&] { return entered == c.workers; });
  }

  std::mutex mutex;
  std::vector<int> ran;
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(pool.Post([&, id] {
      if (stop_returned.load()) ++ran_after_stop;
      std::lock_guard lock(mutex);
      ran.push_back(id);
    }));
  }

  auto stopping = std::async(std::launch::async, [&] {
    pool.Stop(c.mode);
    stop_returned.store(true);
  });
  // Posting is refused from the moment the stop begins; what got in before still counts.
  std::atomic<int> probes_run{0};
  int probes_taken = 0;
  while (pool.Post([&] {
    if (stop_returned.load()) ++ran_after_stop;
    ++probes_run;
  })) {
    ++probes_taken;
    // A pause, not a yield: the queue of probes stays small however long the stopping thread
    // takes to be scheduled on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gate.set_value();
  stopping.get();

  EXPECT_EQ(held_finished.load(), c.workers) << "a task under way finishes before the stop returns";
  if (c.queued_run) {
    EXPECT_EQ(probes_run.load(), probes_taken);
    std::lock_guard lock(mutex);
    if (c.workers == 1) {
      EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    } else {
      EXPECT_EQ(ran.size(), 3u);
    }
  } else {
    EXPECT_EQ(probes_run.load(), 0);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(ran.empty());
  }

  std::atomic<bool> late_ran{false};
  EXPECT_FALSE(pool.Post([&] { late_ran = true; }));
  pool.Stop(c.mode);  // a second stop finds nothing to do
  EXPECT_FALSE(late_ran.load());
  EXPECT_EQ(ran_after_stop.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WorkerPoolStop,
    testing::Values(StopCase{"DrainOneWorker", StopMode::kDrain, 1, true},
                    StopCase{"DrainThreeWorkers", StopMode::kDrain, 3, true},
                    StopCase{"DiscardOneWorker", StopMode::kDiscard, 1, false},
                    StopCase{"DiscardThreeWorkers", StopMode::kDiscard, 3, false}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A stopped pool starts afresh (the transport retries a start that failed), and each worker
// runs inside the scope it was given.
TEST(WorkerPool, RestartsAfterStopInsideItsScope) {
  WorkerPool pool;
  pool.Start(1);
  pool.Stop(StopMode::kDiscard);

  std::atomic<int> scopes_entered{0};
  std::atomic<int> scopes_left{0};
  pool.Start(2, [&](const std::function<void()>& loop) {
    ++scopes_entered;
    loop();
    ++scopes_left;
  });
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(pool.Post([&] { ran.set_value(std::this_thread::get_id()); }));
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
  EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  pool.Stop(StopMode::kDrain);
  EXPECT_EQ(scopes_entered.load(), 2);
  EXPECT_EQ(scopes_left.load(), 2);
}

}  // namespace

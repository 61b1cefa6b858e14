// Threads nobody joins: started detached they run their work and leave no handle behind; a
// thread whose join is given up runs on to its end after its owner has let it go.
#include "base/detached_thread.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(DetachedThread, StartedThreadsRunTheirWorkAndKeepNoHandle) {
  constexpr int kThreads = 64;
  // A warm-up start, so that the library's own one-time handles are not counted below.
  std::promise<void> first;
  ASSERT_EQ(base::StartDetached([&] { first.set_value(); }), 0);
  first.get_future().wait();

  DWORD handles_before = 0;
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handles_before));
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::promise<void>>();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(base::StartDetached([ran, ended] {
      if (ran->fetch_add(1) + 1 == kThreads) ended->set_value();
    }), 0);
  }
  ASSERT_EQ(ended->get_future().wait_for(60s), std::future_status::ready);
  // The last body has returned; its thread may still be on its way out.
  DWORD handles_after = 0;
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handles_after));
    if (handles_after <= handles_before) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ran->load(), kThreads);
  EXPECT_LE(handles_after, handles_before);
}

TEST(DetachedThread, AnAbandonedThreadRunsOnToItsEnd) {
  std::promise<void> release;
  std::promise<void> done;
  std::thread thread([&done, go = release.get_future()]() mutable {
    go.wait();
    done.set_value();
  });
  base::AbandonThread(std::move(thread));
  EXPECT_FALSE(thread.joinable());
  release.set_value();
  EXPECT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  base::AbandonThread(std::thread());  // nothing to keep
}

}  // namespace

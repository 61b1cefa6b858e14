// Endpoint life: the handler pool's bounds, shutdown waiting (bounded) for handlers in flight,
// an endpoint of an unnamed type, and sends and queries once shutdown has begun.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/object_security.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "ipc/handler_pool.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_querier.h"
#include "ipc/ipc_send.h"
#include "base/registry.h"
#include "ipc_test_support.h"
#include "object_security_readback.h"
#include "registry_redirect.h"

namespace {

using ipc::ClientType;
using ipc::IpcContext;
using ipc::Json;

// A gate the handlers wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int started = 0;
  int finished = 0;
  int running = 0;
  int max_running = 0;

  void Pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++started;
    max_running = std::max(max_running, ++running);
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    --running;
    ++finished;
    changed.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool WaitStarted(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return started >= count; });
  }
};

TEST(HandlerPool, QueueIsCappedAndShutdownDropsWhatHasNotStarted) {
  Gate gate;
  ipc::HandlerPool pool(2, 3);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(pool.Post([&gate] { gate.Pass(); })) << i;
  ASSERT_TRUE(gate.WaitStarted(2));
  // The queued jobs share a token: it is gone once shutdown has discarded them, and only
  // then are the running ones let go (had they ended first, a queued one could have started).
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> queued = token;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Post([&gate, token] { gate.Pass(); })) << i;
  token.reset();
  EXPECT_FALSE(pool.Post([&gate] { gate.Pass(); }));  // two running, three queued: full
  std::thread opener([&gate, queued] {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!queued.expired() && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    gate.Open();
  });
  EXPECT_TRUE(pool.Shutdown(std::chrono::seconds(60)));
  opener.join();
  EXPECT_EQ(gate.started, 2);
  EXPECT_EQ(gate.finished, 2);
  EXPECT_EQ(gate.max_running, 2);
  EXPECT_FALSE(pool.Post([] {}));
}

std::shared_ptr<ipc::IpcPacket> ToInstaller(int32_t id) {
  return std::make_shared<ipc::IpcPacket>(ClientType::kInstaller, ClientType::kInstaller, id, nullptr, true);
}

TEST(IpcEndpoint, UninitWaitsForHandlersInFlightAndStartsNoMore) {
  Gate gate;
  IpcContext context;
  context.msg_handler()->Register(7, [&gate](std::shared_ptr<ipc::IpcPacket>) {
    gate.Pass();
    return true;
  });
  context.Init(ClientType::kInstaller);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ipc::SendPacket(ToInstaller(7), true));
  ASSERT_TRUE(gate.WaitStarted(4));
  std::thread uninit([&context] { context.Uninit(false); });
  while (!context.stopping()) std::this_thread::yield();
  gate.Open();
  uninit.join();
  std::lock_guard<std::mutex> lock(gate.mutex);
  EXPECT_EQ(gate.max_running, 4);  // the pool's workers, not a thread per packet
  EXPECT_EQ(gate.finished, gate.started);  // Uninit returned only after the running ones ended
  EXPECT_EQ(gate.started, 4);  // queued ones never ran after shutdown began
}

TEST(IpcEndpoint, UninitWaitIsBounded) {
  Gate gate;
  IpcContext context;
  context.SetHandlerDrainTimeout(std::chrono::milliseconds(100));
  context.msg_handler()->Register(8, [&gate](std::shared_ptr<ipc::IpcPacket>) {
    gate.Pass();
    return true;
  });
  context.Init(ClientType::kInstaller);
  ASSERT_TRUE(ipc::SendPacket(ToInstaller(8), true));
  ASSERT_TRUE(ipc::SendPacket(ToInstaller(8), true));
  ASSERT_TRUE(gate.WaitStarted(2));
  context.Uninit(false);  // returns although both handlers still wait at the gate
  EXPECT_EQ(gate.finished, 0);
  gate.Open();
  std::unique_lock<std::mutex> lock(gate.mutex);
  ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.finished == 2; }));
}

TEST(IpcEndpoint, SecondInitIsIgnored) {
  IpcContext context;
  context.Init(ClientType::kInstaller);
  context.Init(ClientType::kAppStore);
  EXPECT_EQ(context.own_type(), ClientType::kInstaller);
  context.Uninit(false);
}

// Runs `work` on its own thread; false when it has not returned within a minute (a guard
// that turns a hang into a failure, not a timing). `unblock` then lets it finish.
template <typename Work, typename Unblock>
bool ReturnsWithinGuard(Work work, Unblock unblock) {
  auto done = std::async(std::launch::async, std::move(work));
  const bool returned = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  unblock();
  done.wait();
  return returned;
}

TEST(IpcEndpoint, UninitEndsWhileAPeerKeepsTheReceiveBusyWithFragments) {
  IpcContext context;
  context.InitNamespaces(ClientType::kInstaller, true, false);
  const std::string tag = ipc_test::UniqueName("trickle");
  ipc_test::NamedEvent started(tag + "_started"), stop(tag + "_stop");
  // One fragment per 100 ms, far inside every receive wait: each wait succeeds.
  ipc_test::Peer peer({"Installer", "global", "sender", "trickle:100:" + stop.name() + ":" + started.name()});
  ASSERT_TRUE(started.WaitFor());
  EXPECT_TRUE(ReturnsWithinGuard([&context] { context.Uninit(false); }, [&stop] { stop.Set(); }));
  stop.Set();
  EXPECT_EQ(peer.Wait(), 0) << peer.output();
}

TEST(IpcEndpoint, ReceiveLoopWithoutItsWaiterBacksOffInsteadOfSpinning) {
  // The receive waiter's semaphore name taken by an object of another type: it cannot open.
  const base::ScopedHandle squatter(
      ::CreateEventW(nullptr, TRUE, FALSE, L"Global\\_cond_sem__waiter_cond___RD_CONN__Installer"));
  ASSERT_TRUE(squatter.valid());
  ipc_test::DiagCapture diag;
  std::mutex mutex;
  std::condition_variable paused;
  int pauses = 0;
  size_t failed_waits_at_pause = 0;
  auto restore = ipc::ReceiveRetryPause().Override([&](HANDLE stop, uint32_t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (pauses++ == 0) failed_waits_at_pause = diag.Count("fail WaitForSingleObject[");
      paused.notify_all();
    }
    ::WaitForSingleObject(stop, 60000);  // held here until the endpoint stops
  });
  IpcContext context;
  context.InitNamespaces(ClientType::kInstaller, true, false);
  {
    // Until the loop pauses, or plainly spins: a flood of failed waits ends the wait early.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock<std::mutex> lock(mutex);
    while (pauses == 0 && std::chrono::steady_clock::now() < guard && diag.Count("fail WaitForSingleObject[") < 100) {
      paused.wait_for(lock, std::chrono::milliseconds(10));
    }
    ASSERT_GT(pauses, 0);
    EXPECT_EQ(failed_waits_at_pause, 1u);  // one receive that could not wait, then the pause
  }
  context.Uninit(false);  // the stop ends the pause
  EXPECT_EQ(pauses, 1);
}

// A process stuck with one of the channel's locks: starting the endpoint does not wait for it
// (the channel is joined on the receiver's own thread), the join gives the lock up after its
// bound with a line that names it, and the endpoint then receives as usual.
TEST(IpcEndpoint, StartDoesNotWaitForAStuckHolderOfAChannelLock) {
  auto short_bound = ipc::LockBoundMs().Override(1000);
  for (const std::string lock : {"_waiter_lock___CC_CONN__Installer", "Global\\_cond_lock__waiter_cond___CC_CONN__Installer"}) {
    SCOPED_TRACE(lock);
    const std::string tag = ipc_test::UniqueName("hold");
    ipc_test::NamedEvent held(tag + "_held"), release(tag + "_release");
    ipc_test::Peer peer({"unused", "local", "lock-and-hold:" + lock + ":" + release.name() + ":" + held.name()});
    ASSERT_TRUE(held.WaitFor());
    ipc_test::DiagCapture diag;
    std::promise<void> handled;
    IpcContext context;
    context.msg_handler()->Register(9, [&handled](std::shared_ptr<ipc::IpcPacket>) {
      handled.set_value();
      return true;
    });
    auto init = std::async(std::launch::async, [&] { context.InitNamespaces(ClientType::kInstaller, true, false); });
    const bool returned = init.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!returned) release.Set();  // the holder lets go only now: a start that waits for it fails here
    init.wait();
    EXPECT_TRUE(returned);
    const std::string given_up = "fail: lock " + lock + " not taken within";
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (diag.Count(given_up) == 0 && std::chrono::steady_clock::now() < guard) ::Sleep(10);
    EXPECT_GE(diag.Count(given_up), 1u) << ::testing::PrintToString(diag.Lines(ipc::DiagStream::kStderr));
    ASSERT_TRUE(ipc::SendPacket(ToInstaller(9), true));
    EXPECT_EQ(handled.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    release.Set();
    EXPECT_EQ(peer.Wait(), 0) << peer.output();
    context.Uninit(false);
  }
}

// Last: shuts the process's endpoint down.
TEST(IpcEndpoint, UnnamedTypeHoldsItsMutexAndShutdownStopsSendsAndQueries) {
  test::ScopedRegistryRedirect redirect;
  IpcContext& context = IpcContext::Instance();
  context.SetStatisticsKey(L"Software\\CorvaneIpcLifecycle");
  context.Init(ClientType::kUnused10007);
  HANDLE mutex = ::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\corvane_ipc_inited_UNKNOWN");
  ASSERT_NE(mutex, nullptr);  // no channel, but the mutex is held
  ::CloseHandle(mutex);
  // Peers of the desktop's session may test it, nobody else may open it.
  DWORD error = 0;
  const auto entries =
      test::NamedObjectEntries(test::ObjectType::kMutex, L"Global\\corvane_ipc_inited_UNKNOWN", &error);
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(test::SharedObjectEntriesMatch(entries, base::DesktopSessionSid(),
                                             base::SharedObjectPeerAccess(base::SharedObjectKind::kMutex)));
  ipc::SendPacket(ToInstaller(1), true);  // counted whatever its result
  context.Uninit(true);
  EXPECT_EQ(::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\corvane_ipc_inited_UNKNOWN"), nullptr);
  EXPECT_FALSE(ipc::SendPacket(ToInstaller(1), true));
  EXPECT_EQ(ipc::IpcQuerier::QueryImpl(ClientType::kPccvnSdk, 1, nullptr, 60000, true).status,
            ipc::QueryStatus::kStopping);
  EXPECT_FALSE(ipc::IpcQuerier::Query(ClientType::kPccvnSdk, ipc::QueryId::kStoreState, nullptr, 60000).get());
  // The send above was counted and saved with the statistics.
  EXPECT_NE(RegGetString(HKEY_CURRENT_USER, L"Software\\CorvaneIpcLifecycle", L"ipc_send_analysis", L""), L"");
}

}  // namespace

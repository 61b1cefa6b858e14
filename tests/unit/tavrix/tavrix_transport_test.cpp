// The transport manager against the loopback collector: delivery, the three immediate
// attempts, the queue surviving a restart, the worker limit and the draining stop.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/system_helpers.h"
#include "report/request/uploader.h"
#include "report/transport_mgr.h"
#include "report/utils/tavrix_clock.h"
#include "report/utils/tavrixutils.h"
#include "tavrix_test_support.h"

namespace {

using namespace tavrix;
using test::TestCollector;
using tavrix_test::CollectorEnv;
using tavrix_test::FakeClocks;

struct TransportFixture {
  explicit TransportFixture(TestCollector::Answer answer = TestCollector::Answer::kAccept)
      : env(answer), key(tavrix_test::UniqueKey("TR")) {
    config.app_key = key;
    config.db_dir = WideToUtf8(scratch.wpath());
    // A stop here ends when the queue is drained; the bound only keeps a failing test finite.
    config.stop_timeout_ms = 60000;
  }
  std::shared_ptr<TavrixRequest> Event(const std::string& code) {
    auto request = tavrix_test::FactoryFor(&env, key)(code, {{"event_code", code}, {"report_count", "0"}});
    request->event_time = 1700000000000;
    return request;
  }
  std::string DbPath() const { return GetStorageDbPath(config.db_dir, key); }
  std::vector<std::string> Param(const char* name) const {
    std::vector<std::string> values;
    for (const auto& upload : env.collector.uploads()) {
      for (const auto& [k, v] : upload.params) {
        if (k == name) values.push_back(v);
      }
    }
    return values;
  }

  FakeClocks clocks;
  CollectorEnv env;
  test::ScratchDir scratch{L"tavrix-tr"};
  std::string key;
  TavrixConfig config;
};

// A collector that holds each upload until the test releases it (or answers a byte every 2 s),
// and uploads that end on that release alone, however slow the machine: their receive time-out
// is far beyond any test's.
struct HeldUploadFixture : TransportFixture {
  explicit HeldUploadFixture(TestCollector::Answer answer = TestCollector::Answer::kDelay) : TransportFixture(answer) {}

  // Declared after the transport: on a failed assertion the collector goes first, so no worker
  // waits out its receive time.
  struct CollectorStop {
    TestCollector& collector;
    ~CollectorStop() { collector.Stop(); }
  };
  [[nodiscard]] CollectorStop StopCollectorFirst() { return {env.collector}; }

  base::Seam<TcpTimeouts>::ScopedOverride patient = RunningTcpTimeoutsSeam().Override(TcpTimeouts{3000000, 60000});
};

// Accepted events leave the queue: the row is deleted once the collector takes the upload.
TEST(TavrixTransport, DeliversAndEmptiesTheQueue) {
  TransportFixture f;
  TransportMgr transport;
  transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2);
  ASSERT_TRUE(transport.has_storage());
  for (int i = 0; i < 5; ++i) transport.Append(f.Event("ev" + std::to_string(i)));
  ASSERT_TRUE(f.env.collector.WaitForConnections(5));
  transport.Stop();
  EXPECT_EQ(f.env.collector.uploads().size(), 5u);
  EXPECT_EQ(tavrix_test::CountRows(f.DbPath()), 0);
}

// A collector that resets each connection once the request is there, without reading it, has
// taken nothing: every attempt fails and the events stay queued. One that closes gracefully
// without a byte took them.
TEST(TavrixTransport, ResetUploadsStayQueuedAndAGracefulCloseDelivers) {
  struct Case {
    TestCollector::Answer answer;
    size_t resets;  // three attempts for each of the three events, back to back, when they fail
    int64_t rows_left;
  } cases[] = {{TestCollector::Answer::kResetAfterRequest, 9, 3}, {TestCollector::Answer::kEmpty, 0, 0}};
  for (const Case& c : cases) {
    TransportFixture f(c.answer);
    TransportMgr transport;
    transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2);
    for (int i = 0; i < 3; ++i) transport.Append(f.Event("ev" + std::to_string(i)));
    const size_t attempts = c.resets ? c.resets : 3;
    ASSERT_TRUE(f.env.collector.WaitForConnections(attempts, std::chrono::seconds(60)));
    transport.Stop();
    EXPECT_EQ(f.env.collector.connections(), attempts);
    EXPECT_EQ(f.env.collector.resets_after_request(), c.resets);
    EXPECT_EQ(tavrix_test::CountRows(f.DbPath()), c.rows_left) << static_cast<int>(c.answer);
    EXPECT_EQ(tavrix_test::CountRows(f.DbPath(), "report_count = 3"), c.rows_left);
  }
}

// A refused event is tried three times back to back, each upload carrying the attempts so far;
// it then waits in storage and, after a restart, is delivered once the collector takes it.
TEST(TavrixTransport, RetriesThenKeepsTheEventAcrossARestart) {
  TransportFixture f(TestCollector::Answer::kRefuse);
  {
    TransportMgr transport;
    transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2);
    transport.Append(f.Event("kept"));
    ASSERT_TRUE(f.env.collector.WaitForConnections(3));
    transport.Stop();
  }
  EXPECT_EQ(f.Param("report_count"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(tavrix_test::CountRows(f.DbPath(), "report_count = 3 AND running = 0"), 1);

  f.env.collector.SetAnswer(TestCollector::Answer::kAccept);
  TransportMgr restarted;
  restarted.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2);
  // Rows of an earlier run are read no earlier than 5 s after the start.
  bool delivered = false;
  for (int i = 0; i < 200 && !delivered; ++i) {
    f.clocks.AdvanceSteadySeconds(5);
    delivered = f.env.collector.WaitForConnections(4, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(delivered);
  restarted.Stop();
  EXPECT_EQ(f.Param("report_count").back(), "3");
  EXPECT_EQ(tavrix_test::CountRows(f.DbPath()), 0);
}

// No more uploads run at once than there are workers; the rest wait their turn. The held
// uploads end on the test's release alone, not on the uploader's receive time-out.
TEST(TavrixTransport, WorkerLimitBoundsUploadsInFlight) {
  HeldUploadFixture f;
  TransportMgr transport;
  auto stop_first = f.StopCollectorFirst();
  transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 4);
  for (int i = 0; i < 10; ++i) transport.Append(f.Event("ev" + std::to_string(i)));
  ASSERT_TRUE(f.env.collector.WaitForDelayed(4, std::chrono::seconds(60)));
  EXPECT_EQ(f.env.collector.connections(), 4u);
  f.env.collector.SetAnswer(TestCollector::Answer::kAccept);
  f.env.collector.ReleaseDelayed();
  ASSERT_TRUE(f.env.collector.WaitForConnections(10, std::chrono::seconds(60)));
  transport.Stop();
  EXPECT_EQ(tavrix_test::CountRows(f.DbPath()), 0);
}

// Without storage an event gets its three attempts and is then dropped; nothing is written.
TEST(TavrixTransport, MemoryOnlyDropsAfterThreeAttempts) {
  TransportFixture f(TestCollector::Answer::kRefuse);
  f.config.enable_storage = false;
  TransportMgr transport;
  transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2);
  EXPECT_FALSE(transport.has_storage());
  transport.Append(f.Event("a"));
  transport.Append(f.Event("b"));
  ASSERT_TRUE(f.env.collector.WaitForConnections(6));
  transport.Stop();
  EXPECT_EQ(f.env.collector.connections(), 6u);
  EXPECT_FALSE(std::filesystem::exists(f.DbPath()));
}

// A stop drains: events reported just before it are still delivered before it returns.
TEST(TavrixTransport, StopDrainsWhatIsQueued) {
  TransportFixture f;
  TransportMgr transport;
  transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2);
  for (int i = 0; i < 3; ++i) transport.Append(f.Event("ev" + std::to_string(i)));
  transport.Stop();
  EXPECT_EQ(f.env.collector.uploads().size(), 3u);
  EXPECT_EQ(tavrix_test::CountRows(f.DbPath()), 0);
}

// Waits (bounded) for a condition that another thread makes true.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A delivered event's row goes when its success is settled, not after a grouping delay (the
// steady clock here stands still, and nothing else commits): a process ended after that pass
// does not send it again.
TEST(TavrixTransport, ADeliveredRowIsDeletedWhenItsSuccessArrives) {
  HeldUploadFixture f;
  TransportMgr transport;
  auto stop_first = f.StopCollectorFirst();
  transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2);
  transport.Append(f.Event("held"));
  ASSERT_TRUE(f.env.collector.WaitForDelayed(1));
  ASSERT_TRUE(Eventually([&] { return tavrix_test::CountRows(f.DbPath(), "event_code = 'held' AND running = 1") == 1; }));
  f.env.collector.SetAnswer(TestCollector::Answer::kAccept);
  f.env.collector.ReleaseDelayed();
  EXPECT_TRUE(Eventually([&] { return tavrix_test::CountRows(f.DbPath(), "event_code = 'held'") == 0; }));
  transport.Stop();
  EXPECT_EQ(f.env.collector.uploads().size(), 1u);
}

// Between passes the loop sleeps the whole cycle, alertable, also while uploads are under way
// and after one was delivered: an outcome waits for the next pass. The sleep is recorded, not
// timed.
TEST(TavrixTransport, PassesAreSeparatedByTheAlertableCycleSleep) {
  HeldUploadFixture f;
  auto cycle = TransportCycleSeam().Override(std::chrono::milliseconds(300));
  std::mutex mutex;
  std::vector<std::pair<uint32_t, bool>> sleeps;
  auto sleep = TransportSleepSeam().Override([&](void* wake_event, uint32_t ms, bool alertable) {
    {
      std::lock_guard lock(mutex);
      sleeps.emplace_back(ms, alertable);
    }
    ::WaitForSingleObjectEx(static_cast<HANDLE>(wake_event), 10, alertable);
  });
  auto count = [&] {
    std::lock_guard lock(mutex);
    return sleeps.size();
  };
  TransportMgr transport;
  auto stop_first = f.StopCollectorFirst();
  transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2);
  transport.Append(f.Event("held"));
  ASSERT_TRUE(f.env.collector.WaitForDelayed(1));
  const size_t in_flight = count();
  EXPECT_TRUE(Eventually([&] { return count() >= in_flight + 3; }));  // slept while the upload is held
  f.env.collector.SetAnswer(TestCollector::Answer::kAccept);
  f.env.collector.ReleaseDelayed();
  ASSERT_TRUE(Eventually([&] { return f.env.collector.uploads().size() == 1; }));
  const size_t delivered = count();
  EXPECT_TRUE(Eventually([&] { return count() >= delivered + 3; }));
  transport.Stop();
  std::lock_guard lock(mutex);
  for (const auto& [ms, alertable] : sleeps) {
    EXPECT_EQ(ms, 300u);
    EXPECT_TRUE(alertable);
  }
}

// Reports from threads that outlive the transport are stored for the next run, not left in
// memory.
TEST(TavrixTransport, EventsAfterStopAreStored) {
  TransportFixture f;
  TransportMgr transport;
  transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2);
  transport.Stop();
  transport.Append(f.Event("late"));
  EXPECT_EQ(tavrix_test::CountRows(f.DbPath(), "running = 0 AND event_code = 'late'"), 1);
  EXPECT_EQ(f.env.collector.connections(), 0u);
}

// A collector that holds its answer, silent or trickling a byte every 2 s, cannot hold the
// stop: the upload under way is ended when the stop time-out is up (the receive time-out here
// is far longer), and its event waits in storage.
TEST(TavrixTransport, StopEndsAHeldUpload) {
  for (const auto answer : {TestCollector::Answer::kDelay, TestCollector::Answer::kTrickle}) {
    HeldUploadFixture f(answer);
    f.config.stop_timeout_ms = 100;
    TransportMgr transport;
    transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2);
    transport.Append(f.Event("slow"));
    ASSERT_TRUE(f.env.collector.WaitForDelayed(1));
    const auto begun = std::chrono::steady_clock::now();
    transport.Stop();
    // Far below the receive time-out (and the upload's deadline) that would end it otherwise.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30)) << static_cast<int>(answer);
    EXPECT_TRUE(transport.stopped());
    EXPECT_EQ(tavrix_test::CountRows(f.DbPath(), "running = 0 AND event_code = 'slow'"), 1);
  }
}

// Another process holds the database's write lock past the storage's wait while deliveries
// complete: the deletes it refuses are made on a later pass, so no delivered event stays queued
// to go out again.
TEST(TavrixTransport, DeletesRefusedByABusyDatabaseAreMadeLater) {
  auto short_wait = StorageBusyLimitsSeam().Override({StorageBusyLimits{}.set_up, std::chrono::milliseconds(20)});
  TransportFixture f(TestCollector::Answer::kDelay);
  TransportMgr transport;
  transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 4);
  for (int i = 0; i < 3; ++i) transport.Append(f.Event("ev" + std::to_string(i)));
  ASSERT_TRUE(f.env.collector.WaitForDelayed(3));
  SQLite::Database other(f.DbPath(), SQLite::OPEN_READWRITE);
  other.setBusyTimeout(20000);
  other.exec("BEGIN IMMEDIATE");  // after the pass that stored the three has committed
  EXPECT_EQ(other.execAndGet("SELECT COUNT(*) FROM tavrix_events").getInt64(), 3);
  f.env.collector.SetAnswer(TestCollector::Answer::kAccept);
  f.env.collector.ReleaseDelayed();
  ASSERT_TRUE(Eventually([&] { return transport.storage_backlog() == 3; }));
  other.exec("COMMIT");
  ASSERT_TRUE(Eventually([&] { return transport.storage_backlog() == 0; }));
  EXPECT_EQ(tavrix_test::CountRows(f.DbPath()), 0);
  transport.Stop();
  EXPECT_EQ(f.env.collector.uploads().size(), 3u);
}

// An insert refused by a database busy past the storage's wait is made on a later pass: an
// event whose uploads then fail still waits in storage instead of being lost.
TEST(TavrixTransport, InsertsRefusedByABusyDatabaseAreMadeLater) {
  auto short_wait = StorageBusyLimitsSeam().Override({StorageBusyLimits{}.set_up, std::chrono::milliseconds(20)});
  TransportFixture f(TestCollector::Answer::kRefuse);
  SQLite::Database other(f.DbPath(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  other.exec("PRAGMA journal_mode=WAL");
  TransportMgr transport;
  transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2);
  other.exec("BEGIN IMMEDIATE");
  transport.Append(f.Event("held"));
  ASSERT_TRUE(f.env.collector.WaitForConnections(3));  // its three attempts, from memory
  ASSERT_TRUE(Eventually([&] { return transport.storage_backlog() == 1; }));
  other.exec("COMMIT");
  ASSERT_TRUE(Eventually([&] { return transport.storage_backlog() == 0; }));
  transport.Stop();
  EXPECT_EQ(tavrix_test::CountRows(f.DbPath(), "running = 0 AND event_code = 'held'"), 1);
}

// A queue set-up held up beyond the start's wait (a database another process keeps locked):
// the start returns after its wait, events wait in memory meanwhile, and they are delivered
// and the queue is there once the set-up ends.
TEST(TavrixTransport, StartDoesNotWaitForASetUpThatIsHeldUp) {
  auto long_set_up = StorageBusyLimitsSeam().Override({std::chrono::minutes(5), StorageBusyLimits{}.call});
  auto short_start = TransportWaitsSeam().Override({std::chrono::milliseconds(500), TransportWaits{}.loop_end});
  TransportFixture f;
  SQLite::Database other(f.DbPath(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  other.exec("BEGIN EXCLUSIVE");
  // The lock is taken at the first write: the queue's own table, as another process makes it.
  other.exec("CREATE TABLE tavrix_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority INTEGER,"
             "report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
             "INTEGER)");
  TransportMgr transport;
  auto started = std::async(std::launch::async,
                            [&] { transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2); });
  const bool returned = started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool storage_at_start = transport.has_storage();
  transport.Append(f.Event("early"));
  other.exec("COMMIT");
  started.wait();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(storage_at_start);
  ASSERT_TRUE(f.env.collector.WaitForConnections(1));
  EXPECT_TRUE(transport.has_storage());
  transport.Stop();
  EXPECT_EQ(f.Param("event_code"), std::vector<std::string>{"early"});
}

// A pass whose COMMIT fails is rolled back with the autoincrement counter, so its row ids are
// given again: the transport forgets them and stores the events anew, and no event's write
// lands on another event's row.
TEST(TavrixTransport, FailedCommitStoresThePassAgainUnderNewIds) {
  TransportFixture f(TestCollector::Answer::kRefuse);
  std::atomic<int> commits{0};
  auto fault = CommitFaultSeam().Override([&] { return commits++ == 0; });
  TransportMgr transport;
  transport.Append(f.Event("a"));  // stored by the first pass, whose COMMIT fails
  transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 4);
  ASSERT_TRUE(f.env.collector.WaitForConnections(3));
  transport.Append(f.Event("b"));  // its insert would get the id the rollback gave back
  ASSERT_TRUE(f.env.collector.WaitForConnections(6));
  transport.Stop();
  EXPECT_EQ(tavrix_test::CountRows(f.DbPath(), "running = 0 AND report_count = 3"), 2);
  EXPECT_EQ(tavrix_test::CountRows(f.DbPath(), "event_code = 'a' AND event_content LIKE '%\"event_code\":\"a\"%'"), 1);
  EXPECT_EQ(tavrix_test::CountRows(f.DbPath(), "event_code = 'b' AND event_content LIKE '%\"event_code\":\"b\"%'"), 1);
}

// Damage a queue file can suffer: garbage, a cut-off header, and a sound header whose table
// pages are overwritten.
void WriteDamagedQueue(const std::string& kind, const std::string& db_path) {
  const std::wstring path = Utf8ToWide(db_path);
  if (kind == "random bytes") {
    std::string bytes(8192, '\0');
    uint32_t x = 2463534242u;
    for (char& c : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    test::WriteFileBytes(path, bytes);
    return;
  }
  {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE tavrix_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority INTEGER,"
            "report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
            "INTEGER)");
    for (int i = 0; i < 50; ++i) {
      db.exec("INSERT INTO tavrix_events (event_code, priority, report_count, event_time, event_content, "
              "last_upload_failed_time, running) VALUES ('old', 0, 3, 5, '{\"k\":\"v\"}', 0, 0)");
    }
  }
  std::string bytes = test::ReadFileBytes(path);
  if (kind == "truncated header") {
    bytes.resize(60);
  } else {  // sound header, damaged pages: every page after the schema
    for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
  }
  test::WriteFileBytes(path, bytes);
}

// A queue file damaged beyond SQLite's own recovery is replaced by a new one: this run's events
// made while the collector refuses them are stored, and a later run delivers them.
TEST(TavrixTransport, ADamagedQueueIsReplacedAndThisRunsEventsAreKept) {
  for (const std::string kind : {"random bytes", "truncated header", "sound header, damaged pages"}) {
    TransportFixture f(TestCollector::Answer::kRefuse);
    WriteDamagedQueue(kind, f.DbPath());
    {
      TransportMgr transport;
      transport.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2);
      ASSERT_TRUE(transport.has_storage()) << kind;
      transport.Append(f.Event("kept"));
      ASSERT_TRUE(f.env.collector.WaitForConnections(3)) << kind;
      transport.Stop();
    }
    EXPECT_EQ(tavrix_test::CountRows(f.DbPath()), 1) << kind;
    EXPECT_EQ(tavrix_test::CountRows(f.DbPath(), "event_code = 'kept' AND running = 0"), 1) << kind;
    EXPECT_TRUE(std::filesystem::exists(f.DbPath() + DamagedDbSuffix(f.clocks.system_ms))) << kind;

    f.env.collector.SetAnswer(TestCollector::Answer::kAccept);
    TransportMgr restarted;
    restarted.Start(f.config, tavrix_test::FactoryFor(&f.env, f.key), 2);
    bool delivered = false;
    for (int i = 0; i < 200 && !delivered; ++i) {
      f.clocks.AdvanceSteadySeconds(5);
      delivered = f.env.collector.WaitForConnections(4, std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(delivered) << kind;
    restarted.Stop();
    EXPECT_EQ(tavrix_test::CountRows(f.DbPath()), 0) << kind;
  }
}

TEST(TavrixTransport, WorkerCountFollowsHardwareThreads) {
  const std::pair<unsigned, int> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {8, 4}};
  for (const auto& [threads, workers] : cases) EXPECT_EQ(WorkerCountFor(threads), workers) << threads;
}

}  // namespace

// The installer reporter: direct delivery outside the worker's life, queue order, draining on stop.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "report/reporter.h"

namespace {

using corvane_report::Reporter;
using corvane_report::ReportParams;

struct Delivery {
  std::string event;
  ReportParams params;
  DWORD thread;
  int priority;
};

// A sink that records each delivery and can hold the first one until released.
class Sink {
 public:
  explicit Sink(bool hold_first = false) {
    if (!hold_first) release_.set_value();
  }
  corvane_report::ReportSink Make() {
    return [this](const std::string& event, const ReportParams& params, int priority) {
      bool first;
      {
        std::lock_guard lock(mutex_);
        first = deliveries_.empty() && !started_;
        started_ = true;
      }
      if (first) {
        entered_.set_value();
        released_.wait();
      }
      std::lock_guard lock(mutex_);
      deliveries_.push_back({event, params, ::GetCurrentThreadId(), priority});
    };
  }
  void WaitEntered() { entered_future_.wait(); }
  void Release() { release_.set_value(); }
  std::vector<Delivery> deliveries() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

 private:
  std::mutex mutex_;
  bool started_ = false;
  std::vector<Delivery> deliveries_;
  std::promise<void> entered_;
  std::shared_future<void> entered_future_ = entered_.get_future().share();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(ReporterTest, WithoutWorkerEventsGoOutOnCallersThread) {
  Reporter reporter;
  Sink sink;
  auto capture = reporter.OverrideSink(sink.Make());
  reporter.Report("before_init", {{"k", "v"}});
  reporter.Init();
  reporter.Stop();
  reporter.Stop();  // a second stop finds no pool
  reporter.Report("after_stop", {});

  auto got = sink.deliveries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, "before_init");
  EXPECT_EQ(got[0].params.at("k"), "v");
  EXPECT_EQ(got[0].priority, 0);
  EXPECT_EQ(got[0].thread, ::GetCurrentThreadId());
  EXPECT_EQ(got[1].event, "after_stop");
  EXPECT_EQ(got[1].thread, ::GetCurrentThreadId());
}

TEST(ReporterTest, EarlyEventsQueueInOrderThenLaterOnesGoDirect) {
  Reporter reporter;
  Sink sink(/*hold_first=*/true);
  auto capture = reporter.OverrideSink(sink.Make());
  reporter.Init();
  reporter.Report("a", {});
  sink.WaitEntered();  // the worker is inside the first delivery, the flag not yet flipped
  reporter.Report("b", {});
  reporter.Report("c", {});
  EXPECT_FALSE(reporter.direct());
  sink.Release();
  reporter.Stop();  // returns only when b and c are delivered too
  EXPECT_TRUE(reporter.direct());

  auto got = sink.deliveries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event, "a");
  EXPECT_EQ(got[1].event, "b");
  EXPECT_EQ(got[2].event, "c");
  for (const auto& delivery : got) EXPECT_NE(delivery.thread, ::GetCurrentThreadId()) << delivery.event;

  // Once direct, a new worker stays idle: the event goes out on the caller's thread.
  reporter.Init();
  reporter.Report("d", {});
  got = sink.deliveries();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].thread, ::GetCurrentThreadId());
  reporter.Stop();
}

// A delivery that does not end (the machine it reads from is stuck): the stop gives the worker
// up after its bound instead of joining it, and the worker, once free, still delivers the rest.
TEST(ReporterTest, StopDoesNotWaitForAStuckDeliveryAndNothingQueuedIsLost) {
  // Never destroyed: the worker it gave up on still uses it after the test's end.
  Reporter& reporter = *new Reporter;
  reporter.SetStopBound(std::chrono::milliseconds(500));
  Sink sink(/*hold_first=*/true);
  auto capture = reporter.OverrideSink(sink.Make());
  reporter.Init();
  reporter.Report("stuck", {});
  sink.WaitEntered();
  reporter.Report("queued", {});
  auto stopped = std::async(std::launch::async, [&reporter] { reporter.Stop(); });
  const bool returned = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  sink.Release();
  stopped.wait();
  EXPECT_TRUE(returned);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sink.deliveries().size() < 2 && std::chrono::steady_clock::now() < guard) ::Sleep(10);
  const auto got = sink.deliveries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].event, "queued");
}

TEST(ReporterTest, ThrowingSinkDoesNotEndTheWorker) {
  Reporter reporter;
  std::vector<std::string> seen;
  auto capture = reporter.OverrideSink([&](const std::string& event, const ReportParams&, int) {
    seen.push_back(event);
    if (event == "bad") throw std::runtime_error("client failed");
  });
  reporter.Init();
  reporter.Report("bad", {});
  reporter.Report("good", {});
  reporter.Stop();
  EXPECT_EQ(seen, (std::vector<std::string>{"bad", "good"}));
}

}  // namespace

// The order of one transport pass, seen from the collector: the loop's pause is held by the
// test, so that a new report and a due reload of older rows meet in one pass.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "report/storage.h"
#include "report/transport_mgr.h"
#include "report/utils/tavrix_clock.h"
#include "tavrix_test_support.h"

namespace {

using namespace tavrix;

std::vector<std::string> EventCodes(const test::TestCollector& collector) {
  std::vector<std::string> codes;
  for (const auto& upload : collector.uploads()) {
    for (const auto& [k, v] : upload.params) {
      if (k == "event_code") codes.push_back(v);
    }
  }
  return codes;
}

// With one worker, a report made while rows of an earlier run wait goes out first: the pass
// stores and queues the new reports before it reads the due rows back, and hands out only
// then. The rows are due (5 s after the first pass) in the very pass that takes the report.
TEST(TavrixTransportOrder, ANewReportGoesOutAheadOfReloadedRows) {
  tavrix_test::FakeClocks clocks;
  tavrix_test::CollectorEnv env;
  test::ScratchDir scratch{L"tavrix-order"};
  const std::string key = tavrix_test::UniqueKey("TO");
  TavrixConfig config;
  config.app_key = key;
  config.db_dir = WideToUtf8(scratch.wpath());
  config.stop_timeout_ms = 60000;  // the stop ends when drained; the bound keeps a failure finite
  const RequestFactory factory = tavrix_test::FactoryFor(&env, key);
  auto event = [&](const std::string& code) {
    auto request = factory(code, {{"event_code", code}, {"report_count", "0"}});
    request->event_time = 1700000000000;
    return request;
  };
  {
    RequestStorage earlier_run(factory);
    ASSERT_TRUE(earlier_run.Init(config.db_dir, config));
    for (const char* code : {"old1", "old2", "old3"}) {
      int64_t row_id = 0;
      ASSERT_TRUE(earlier_run.RecordRequest(*event(code), 0, row_id));
    }
  }

  // Each pause between passes lasts until the test lets the next pass run (or a stop nudges).
  const base::ScopedHandle next_pass(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(next_pass);
  std::atomic<int> pauses{0};
  auto sleep = TransportSleepSeam().Override([&](void* wake_event, uint32_t, bool alertable) {
    ++pauses;
    const HANDLE ends[] = {next_pass.get(), static_cast<HANDLE>(wake_event)};
    ::WaitForMultipleObjectsEx(2, ends, FALSE, 60000, alertable);
  });

  TransportMgr transport;
  transport.Start(config, factory, 1);
  ASSERT_TRUE(transport.has_storage());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pauses.load() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(pauses.load(), 1) << "the first pass has not ended";
  transport.Append(event("new"));
  clocks.AdvanceSteadySeconds(5);
  ::SetEvent(next_pass.get());
  ASSERT_TRUE(env.collector.WaitForUploads(1, std::chrono::seconds(60)));
  const std::vector<std::string> codes = EventCodes(env.collector);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), "new");
  transport.Stop();
}

}  // namespace

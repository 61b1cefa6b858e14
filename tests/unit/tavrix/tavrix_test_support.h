#pragma once
// What the telemetry client tests share: a fixed clock, a loopback collector with its key
// store, and a request factory pointed at it.

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <memory>
#include <string>

#include "report/request/tavrix_request.h"
#include "report/storage.h"
#include "report/utils/tavrix_clock.h"
#include "scratch.h"
#include "test_collector.h"

namespace tavrix_test {

// A settable clock for the telemetry library: system time (ms) and the steady clock.
class FakeClocks {
 public:
  FakeClocks()
      : system_(tavrix::SystemClockMsSeam().Override([this] { return system_ms.load(); })),
        steady_(tavrix::SteadyClockNsSeam().Override([this] { return steady_ns.load(); })),
        cycle_(tavrix::TransportCycleSeam().Override(std::chrono::milliseconds(2))) {}
  std::atomic<int64_t> system_ms{1700000000000};
  std::atomic<int64_t> steady_ns{1'000'000'000'000};
  void AdvanceSteadySeconds(int s) { steady_ns += int64_t{s} * 1'000'000'000; }

 private:
  base::Seam<tavrix::ClockFn>::ScopedOverride system_;
  base::Seam<tavrix::ClockFn>::ScopedOverride steady_;
  base::Seam<std::chrono::milliseconds>::ScopedOverride cycle_;
};

// A collector on loopback and the keys the client must wrap its session key with.
struct CollectorEnv {
  explicit CollectorEnv(test::TestCollector::Answer answer = test::TestCollector::Answer::kAccept)
      : collector(answer), keys(test::TestCollectorPublicKey()) {}
  void Fill(tavrix::RequestContext& context) {
    context.host = "127.0.0.1";
    context.port = collector.port();
    context.keys = &keys;
  }
  test::TestCollector collector;
  tavrix::SessionKeyStore keys;
};

inline tavrix::RequestFactory FactoryFor(CollectorEnv* env, std::string app_key) {
  return [env, app_key](const std::string& code, tavrix::EventMap map) {
    tavrix::RequestContext context;
    context.app_key = app_key;
    if (env) env->Fill(context);
    return std::make_shared<tavrix::TavrixRequest>(code, std::move(map), context);
  };
}

inline std::string UniqueKey(const char* prefix) {
  std::string guid;
  for (wchar_t c : test::NewGuidText()) {
    if (iswxdigit(c)) guid += static_cast<char>(towupper(c));
  }
  return std::string(prefix) + guid.substr(0, 12);
}

inline int64_t CountRows(const std::string& db_path, const std::string& where = "1") {
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT COUNT(*) FROM tavrix_events WHERE " + where).getInt64();
}

}  // namespace tavrix_test

#include "report/reporter.h"

#include <algorithm>
#include <utility>

#include "base/detached_thread.h"
#include "log/logger.h"
#include "report/transport_mgr.h"

namespace corvane_report {

namespace {
constexpr Tavrix::RequestPriority kDefaultPriority = Tavrix::kPriorityNormal;
}  // namespace

void ReportTask::operator()() {
  reporter->Deliver(event, params);
  reporter->direct_.exchange(true);
}

void StopReporting() {
  Reporter::Instance().Stop();
  tavrix::TransportMgr::Instance().Stop();
}

bool FlushReporting(std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  if (!Reporter::Instance().Flush(deadline)) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return tavrix::TransportMgr::Instance().Flush(std::max(left, std::chrono::milliseconds(0)));
}

Reporter& Reporter::Instance() {
  // Never destroyed: threads that still report during static destruction (the environment
  // status, the window's downloads) must find it, stopped, and deliver themselves.
  static Reporter* instance = new Reporter;
  return *instance;
}

Reporter::~Reporter() { Stop(); }

void Reporter::Init(const TavrixConfig& config, const TavrixClient::Params& common_params,
                    const TavrixClient::Getters& getters) {
  TavrixClient::InitSDK(config);
  TavrixClient::set_common_params(common_params);
  TavrixClient::set_common_param_getters(getters);
  Init();
}

void Reporter::Init() {
  auto pool = std::make_shared<base::WorkerPool>();
  pool->Start();
  std::shared_ptr<base::WorkerPool> old;
  {
    std::lock_guard lock(pool_mutex_);
    old = std::exchange(pool_, std::move(pool));
  }
  if (old) old->Stop(base::StopMode::kDrain);
}

void Reporter::Stop() {
  std::shared_ptr<base::WorkerPool> pool;
  {
    std::lock_guard lock(pool_mutex_);
    pool = std::move(pool_);
  }
  if (!pool) return;
  const auto bound = stop_bound_.load();
  if (pool->WaitIdle(std::chrono::steady_clock::now() + bound)) {
    pool->Stop(base::StopMode::kDrain);
    return;
  }
  LOG("reporter: worker still delivering after {} ms, left to finish its queue alone", bound.count());
  // The last reference goes with that thread; without one the pool is kept to the end.
  if (base::StartDetached([pool] { pool->Stop(base::StopMode::kDrain); }) != 0) {
    static_cast<void>(new std::shared_ptr<base::WorkerPool>(pool));  // never freed: its destructor would join
  }
}

bool Reporter::Flush(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<base::WorkerPool> pool;
  {
    std::lock_guard lock(pool_mutex_);
    pool = pool_;
  }
  return !pool || pool->WaitIdle(deadline);
}

void Reporter::Report(const std::string& event, const ReportParams& params, bool /*flag*/) {
  std::shared_ptr<base::WorkerPool> pool;
  if (!direct_.load()) {
    std::lock_guard lock(pool_mutex_);
    pool = pool_;
  }
  if (!pool) {
    Deliver(event, params);
    return;
  }
  const bool queued = pool->Post(ReportTask{event, params, kDefaultPriority, this});
  // A Stop racing this call: the event is not lost, it goes out here.
  if (!queued) Deliver(event, params);
}

void Reporter::Deliver(const std::string& event, const ReportParams& params) {
  const ReportSink sink = sink_.Get();
  try {
    if (!sink) {
      TavrixClient::Report(event, params, kDefaultPriority);
      return;
    }
    sink(event, params, kDefaultPriority);
  } catch (const std::exception& e) {
    // The worker has no handler of its own: a throwing client must not end the process.
    LOG("report {} failed: {}", event, e.what());
  }
}

}  // namespace corvane_report

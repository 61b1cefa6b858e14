#include "report/reporter.h"

#include <utility>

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

ReporterWorkerPool::~ReporterWorkerPool() { Stop(); }

void ReporterWorkerPool::Start() { workers_.emplace_back([this] { WorkerLoop(); }); }

bool ReporterWorkerPool::Push(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stop_.load()) return false;
    queue_.push_back(std::move(task));
  }
  task_available_.notify_one();
  return true;
}

void ReporterWorkerPool::Stop() {
  {
    // Set under the lock so a worker between its check and its wait cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  task_available_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void ReporterWorkerPool::WorkerLoop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      task_available_.wait(lock, [this] { return stop_.load() || !queue_.empty(); });
      if (queue_.empty()) return;  // stopped, and nothing left to deliver
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

Reporter& Reporter::Instance() {
  static Reporter instance;
  return instance;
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
  auto pool = std::make_shared<ReporterWorkerPool>();
  pool->Start();
  std::shared_ptr<ReporterWorkerPool> old;
  {
    std::lock_guard lock(pool_mutex_);
    old = std::exchange(pool_, std::move(pool));
  }
  if (old) old->Stop();
}

void Reporter::Stop() {
  std::shared_ptr<ReporterWorkerPool> pool;
  {
    std::lock_guard lock(pool_mutex_);
    pool = std::move(pool_);
  }
  if (pool) pool->Stop();
}

void Reporter::Report(const std::string& event, const ReportParams& params, bool /*flag*/) {
  std::shared_ptr<ReporterWorkerPool> pool;
  if (!direct_.load()) {
    std::lock_guard lock(pool_mutex_);
    pool = pool_;
  }
  if (!pool) {
    Deliver(event, params);
    return;
  }
  const bool queued = pool->Push(ReportTask{event, params, kDefaultPriority, this});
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

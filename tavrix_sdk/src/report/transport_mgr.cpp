#include "report/transport_mgr.h"

#include <winsock2.h>

#include <algorithm>
#include <chrono>

#include "report/utils/log/log.h"
#include "report/utils/tavrix_clock.h"
#include "report/utils/tavrixutils.h"

namespace tavrix {

namespace {

constexpr int64_t kLoadIntervalNs = 5'000'000'000;
// While stopping, the loop waits this long for a completion instead of spinning.
constexpr DWORD kDrainPollMs = 5;
// Counter write-backs to the ini files, at most this often while running.
constexpr int64_t kIniFlushIntervalNs = 250'000'000;

}  // namespace

TaskPool::~TaskPool() { Stop(); }

void TaskPool::Start(int workers) {
  Stop();
  std::lock_guard state(state_mutex_);
  if (started_) return;
  started_ = true;
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = false;
  }
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

void TaskPool::Stop() {
  std::lock_guard state(state_mutex_);
  started_ = false;
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = true;
    queue_.clear();
  }
  available_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

bool TaskPool::started() const {
  std::lock_guard state(state_mutex_);
  return started_;
}

void TaskPool::Post(Task task) {
  {
    std::lock_guard lock(queue_mutex_);
    if (stop_) return;
    queue_.push_back(std::move(task));
  }
  available_.notify_one();
}

void TaskPool::WorkerLoop() {
  WSADATA data{};
  const bool winsock = ::WSAStartup(0x0102, &data) == 0;
  for (;;) {
    Task task;
    {
      std::unique_lock lock(queue_mutex_);
      available_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  if (winsock) ::WSACleanup();
}

TransportMgr& TransportMgr::Instance() {
  static TransportMgr instance;
  return instance;
}

TransportMgr::TransportMgr()
    : drain_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      wake_event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

TransportMgr::~TransportMgr() { Stop(); }

void TransportMgr::Start(const TavrixConfig& config, RequestFactory factory, int workers) {
  std::lock_guard lock(start_mutex_);
  if (running_.load() || stopped_.load() || started_.load()) return;
  config_ = config;
  factory_ = std::move(factory);
  workers_ = std::max(1, workers);
  running_.store(true);
  started_.store(true);
  thread_ = std::thread([this] { Run(); });
  pool_.Start(workers_);
  while (!initialised_.load()) std::this_thread::yield();
}

void TransportMgr::Stop() {
  std::lock_guard lock(start_mutex_);
  if (stopped_.load()) return;
  running_.store(false);
  if (started_.load()) {
    ::SetEvent(wake_event_.get());
    ::WaitForSingleObject(drain_event_.get(), static_cast<DWORD>(std::max(0, config_.stop_timeout_ms)));
  }
  stop_.store(true);
  ::SetEvent(wake_event_.get());
  if (thread_.joinable()) thread_.join();
  pool_.Stop();
  if (started_.load()) {
    // The workers are gone and the loop has ended: outcomes that arrived late are settled here
    // (a delivered event must not stay queued and go out twice), and whatever never got a
    // worker returns to the waiting state at once.
    std::list<std::function<void()>> late;
    {
      std::lock_guard completions(completion_mutex_);
      late.swap(completions_);
    }
    for (auto& completion : late) completion();
    if (storage_) {
      for (const auto* list : {&dispatch_, &in_flight_}) {
        for (const auto& request : *list) {
          if (request->row_id != 0) storage_->UpdateFailedRequest(*request);
        }
      }
    }
  }
  stopped_.store(true);
}

void TransportMgr::Append(std::shared_ptr<TavrixRequest> request) {
  std::lock_guard lock(pending_mutex_);
  pending_.push_back(std::move(request));
}

void TransportMgr::PostSucceeded(std::shared_ptr<TavrixRequest> request) {
  PostCompletion([this, request] { OnRequestSucceeded(request); });
}

void TransportMgr::PostFailed(std::shared_ptr<TavrixRequest> request) {
  PostCompletion([this, request] { OnRequestFailed(request); });
}

void TransportMgr::PostCompletion(std::function<void()> completion) {
  {
    std::lock_guard lock(completion_mutex_);
    completions_.push_back(std::move(completion));
  }
  // The loop settles outcomes as they arrive, so a full set of workers is refilled at once.
  ::SetEvent(wake_event_.get());
}

void TransportMgr::InitDB() {
  if (config_.enable_storage) {
    auto storage = std::make_unique<RequestStorage>(factory_);
    if (storage->Init(config_.db_dir, config_)) {
      storage_ = std::move(storage);
    } else {
      TAVRIX_ERROR << "Storage init failed";
    }
  }
  initialised_.store(true);
}

void TransportMgr::Run() {
  InitDB();
  for (;;) {
    if (running_.load()) LoadFromStorage();
    {
      // One transaction per pass: every row written by this pass reaches the disk together, and
      // the uploads dispatched below already run while it is committed.
      std::unique_ptr<RequestStorage::Batch> batch;
      if (storage_) batch = std::make_unique<RequestStorage::Batch>(*storage_);
      std::list<std::function<void()>> completions;
      {
        std::lock_guard lock(completion_mutex_);
        completions.swap(completions_);
      }
      for (auto& completion : completions) completion();
      if (running_.load()) PersistPending();
      while (!dispatch_.empty() && static_cast<int>(in_flight_.size()) < workers_) {
        auto request = dispatch_.front();
        dispatch_.pop_front();
        in_flight_.push_back(request);
        Dispatch(request);
      }
    }
    FlushCounters(false);
    if (running_.load()) {
      ::WaitForSingleObjectEx(wake_event_.get(), static_cast<DWORD>(TransportCycleSeam().Get().count()), TRUE);
    } else {
      {
        std::unique_ptr<RequestStorage::Batch> batch;
        if (storage_) batch = std::make_unique<RequestStorage::Batch>(*storage_);
        PersistPending();
      }
      if (dispatch_.empty() && in_flight_.empty()) {
        ::SetEvent(drain_event_.get());
        break;
      }
      // Stopping: the next pass starts as soon as an outcome arrives.
      ::WaitForSingleObjectEx(wake_event_.get(), kDrainPollMs, TRUE);
    }
    if (stop_.load()) break;
  }
  FlushCounters(true);
  // Reports that arrived too late for this run wait in storage for the next one.
  RequestList left;
  {
    std::lock_guard lock(pending_mutex_);
    left.swap(pending_);
  }
  if (storage_) {
    RequestStorage::Batch batch(*storage_);
    for (auto& request : left) {
      int64_t row_id = 0;
      if (storage_->RecordRequest(*request, 0, row_id)) request->row_id = row_id;
    }
  }
}

void TransportMgr::FlushCounters(bool now) {
  const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count();
  if (!now && at - last_ini_flush_ns_ < kIniFlushIntervalNs) return;
  last_ini_flush_ns_ = at;
  IniCache::Instance().FlushIfChanged();
}

void TransportMgr::PersistPending() {
  RequestList taken;
  {
    std::lock_guard lock(pending_mutex_);
    taken.swap(pending_);
  }
  for (auto& request : taken) {
    if (storage_) {
      int64_t row_id = 0;
      request->row_id = storage_->RecordRequest(*request, 1, row_id) ? row_id : 0;
    }
    dispatch_.push_back(std::move(request));
  }
}

void TransportMgr::LoadFromStorage() {
  if (!storage_) return;
  const int64_t now = SteadyNowNs();
  if (!load_clock_set_) {
    load_clock_set_ = true;
    last_load_ns_ = now;
  }
  if (now - last_load_ns_ < kLoadIntervalNs) return;
  last_load_ns_ = now;
  if (static_cast<int>(dispatch_.size()) < workers_ - static_cast<int>(in_flight_.size())) {
    RequestList loaded;
    storage_->LoadPendingRequests(loaded);
    dispatch_.splice(dispatch_.end(), loaded);
  }
}

void TransportMgr::Dispatch(const std::shared_ptr<TavrixRequest>& request) {
  pool_.Post([this, request] { request->Run(*this); });
}

void TransportMgr::OnRequestSucceeded(const std::shared_ptr<TavrixRequest>& request) {
  if (storage_) storage_->DeleteRequest(request->row_id);
  RemoveInFlight(request);
  utils::LogRequest("Request_Succeed", *request);
}

void TransportMgr::OnRequestFailed(const std::shared_ptr<TavrixRequest>& request) {
  request->event_map()["report_count"] = std::to_string(request->attempt_count);
  request->BuildFrame();
  if (request->attempt_count < kImmediateAttempts && !stop_.load()) {
    if (storage_) storage_->UpdateRequest(*request);
    Dispatch(request);
  } else {
    RemoveInFlight(request);
    if (storage_) storage_->UpdateFailedRequest(*request);
  }
  utils::LogRequest("Request_Failed", *request);
}

void TransportMgr::RemoveInFlight(const std::shared_ptr<TavrixRequest>& request) {
  // By identity: without storage every row id is 0, and another request must not leave instead.
  const auto found = std::find(in_flight_.begin(), in_flight_.end(), request);
  if (found != in_flight_.end()) in_flight_.erase(found);
}

}  // namespace tavrix

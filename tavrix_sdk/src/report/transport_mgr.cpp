#include "report/transport_mgr.h"

#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/detached_thread.h"
#include "log/logger.h"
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

// Tries each write a busy database refused once more. One that is made now joins this pass's
// list (undone in memory if the pass's COMMIT fails); one that failed for another reason (the
// row is gone, the request cannot be stored) is given up; the rest wait for the next pass.
template <typename Waiting, typename Done, typename Write>
void RetryWrites(RequestStorage& storage, Waiting& waiting, Done& done, Write write) {
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (write(*it)) {
      done.push_back(*it);
      it = waiting.erase(it);
    } else if (storage.last_failure_was_database()) {
      ++it;
    } else {
      it = waiting.erase(it);
    }
  }
}

}  // namespace

base::Seam<TransportWaits>& TransportWaitsSeam() {
  static auto* seam = new base::Seam<TransportWaits>();
  return *seam;
}

TransportMgr& TransportMgr::Instance() {
  static TransportMgr* instance = new TransportMgr;
  return *instance;
}

TransportMgr::TransportMgr()
    : initialised_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      loop_ended_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      drain_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      wake_event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

TransportMgr::~TransportMgr() { Stop(); }

void TransportMgr::Start(const TavrixConfig& config, RequestFactory factory, int workers) {
  std::lock_guard lock(start_mutex_);
  if (running_.load() || stopped_.load() || started_.load()) return;
  config_ = config;
  factory_ = std::move(factory);
  workers_ = std::max(1, workers);
  // The workers first: the transport's first pass may already dispatch.
  pool_.Start(workers_);
  running_.store(true);
  started_.store(true);
  try {
    thread_ = std::thread([this] {
      Run();
      ::SetEvent(loop_ended_event_.get());
    });
  } catch (const std::system_error&) {
    TAVRIX_ERROR << "transport thread not started";
    running_.store(false);
    started_.store(false);
    pool_.Stop(base::StopMode::kDiscard);
    return;
  }
  const auto bound = TransportWaitsSeam().Get().start;
  if (::WaitForSingleObject(initialised_event_.get(), static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) {
    // Events wait in memory, as without storage, and reach it once the set-up ends.
    LOG("telemetry: event queue set-up not done within {} ms, start-up goes on", bound.count());
  }
}

void TransportMgr::Stop() {
  std::lock_guard lock(start_mutex_);
  if (stopped_.load()) return;
  running_.store(false);
  if (started_.load()) {
    Nudge();
    ::WaitForSingleObject(drain_event_.get(), static_cast<DWORD>(std::max(0, config_.stop_timeout_ms)));
  }
  // The time is up: uploads still under way end now (their sockets are shut down), and no
  // new one begins, so the joins below do not wait for any collector.
  gate_->Close();
  stop_.store(true);
  Nudge();
  if (thread_.joinable()) {
    const auto bound = TransportWaitsSeam().Get().loop_end;
    if (::WaitForSingleObject(loop_ended_event_.get(), static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) {
      // Stuck in the queue's set-up or a storage call: the storage is the loop's until it ends,
      // so nothing below may touch it. What is still in memory is not stored.
      LOG("telemetry: transport loop not ended within {} ms of the stop, left running", bound.count());
      base::AbandonThread(std::move(thread_));
      pool_.Stop(base::StopMode::kDiscard);
      stopped_.store(true);
      return;
    }
    thread_.join();
  }
  pool_.Stop(base::StopMode::kDiscard);
  std::lock_guard storage(storage_mutex_);
  if (started_.load()) {
    // The workers are gone and the loop has ended: outcomes that arrived late are settled here
    // (a delivered event must not stay queued and go out twice), and whatever never got a
    // worker returns to the waiting state at once.
    std::list<std::function<void()>> late;
    {
      std::lock_guard completions(completion_mutex_);
      late.swap(completions_);
    }
    // Before the unstored ones below: a delivered event that was never stored is not stored now.
    for (auto& completion : late) completion();
    if (storage_) {
      for (const auto* list : {&dispatch_, &in_flight_}) {
        for (const auto& request : *list) {
          if (request->row_id != 0) storage_->UpdateFailedRequest(*request);
        }
      }
      // One last try for what a busy database refused; what is not yet stored waits.
      for (Unstored& unstored : unstored_) {
        int64_t row_id = 0;
        if (storage_->RecordRequest(*unstored.request, 0, row_id)) unstored.request->row_id = row_id;
      }
      for (int64_t row_id : undeleted_) storage_->DeleteRequest(row_id);
      for (const auto& request : unreleased_) storage_->UpdateFailedRequest(*request);
      unstored_.clear();
      undeleted_.clear();
      unreleased_.clear();
    }
  }
  // From here on a report is stored by the reporting thread itself.
  RequestList left;
  {
    std::lock_guard lock(pending_mutex_);
    store_directly_ = true;
    left.swap(pending_);
  }
  for (const auto& request : left) StoreLate(request);
  stopped_.store(true);
}

void TransportMgr::Append(std::shared_ptr<TavrixRequest> request) {
  {
    std::lock_guard lock(pending_mutex_);
    if (!store_directly_) {
      // The loop takes the whole list at its next pass.
      pending_.push_back(std::move(request));
      ++appended_;
      return;
    }
  }
  // Events of threads that outlive the transport (a stuck engine, the window's downloads)
  // wait in storage for the next run instead of in a list nobody reads.
  std::lock_guard storage(storage_mutex_);
  StoreLate(request);
}

bool TransportMgr::Flush(std::chrono::milliseconds timeout) {
  uint64_t target = 0;
  {
    std::lock_guard lock(pending_mutex_);
    if (store_directly_) return true;  // stored by Append itself
    target = appended_;
  }
  if (!initialised_.load() || !storage_) return false;
  Nudge();
  std::unique_lock lock(flush_mutex_);
  return flush_cv_.wait_for(lock, timeout, [&] { return stored_ >= target; });
}

void TransportMgr::StoreLate(const std::shared_ptr<TavrixRequest>& request) {
  if (!storage_) return;
  int64_t row_id = 0;
  if (storage_->RecordRequest(*request, 0, row_id)) {
    request->row_id = row_id;
  } else {
    TAVRIX_ERROR << "event after stop not stored: " << request->event_code();
  }
}

void TransportMgr::PostSucceeded(std::shared_ptr<TavrixRequest> request) {
  PostCompletion([this, request] { OnRequestSucceeded(request); });
}

void TransportMgr::PostFailed(std::shared_ptr<TavrixRequest> request) {
  PostCompletion([this, request] { OnRequestFailed(request); });
}

void TransportMgr::PostCompletion(std::function<void()> completion) {
  bool first = false;
  {
    std::lock_guard lock(completion_mutex_);
    first = completions_.empty();
    completions_.push_back(std::move(completion));
  }
  // Heard only by a draining loop (while running, the outcome waits for the next cycle). Only
  // the first outcome of a pass wakes it: the loop takes the whole list, so the wake-up
  // already under way carries the others too.
  if (first) completed_.notify_one();
}

void TransportMgr::Nudge() {
  {
    std::lock_guard lock(completion_mutex_);
    nudged_ = true;
  }
  completed_.notify_one();
  ::SetEvent(wake_event_.get());
}

void TransportMgr::Pause(DWORD ms) {
  if (in_flight_.empty()) {
    // Nothing under way, so no outcome can end the pause: only a nudge does.
    ::WaitForSingleObjectEx(wake_event_.get(), ms, TRUE);
    return;
  }
  // Draining with uploads under way: the next outcome starts the next pass at once.
  std::unique_lock lock(completion_mutex_);
  completed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return nudged_ || !completions_.empty(); });
  nudged_ = false;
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
  ::SetEvent(initialised_event_.get());
}

void TransportMgr::Run() {
  InitDB();
  for (;;) {
    {
      // One transaction per pass: every row written by this pass reaches the disk together, and
      // the uploads dispatched below already run while it is committed.
      std::unique_ptr<RequestStorage::Batch> batch;
      if (storage_) {
        batch = std::make_unique<RequestStorage::Batch>(*storage_);
        BeginPass();
      }
      // The outcomes first, so that the slots they free count for this pass's load; then the new
      // reports, which go out ahead of the older rows the load brings back.
      std::list<std::function<void()>> completions;
      {
        std::lock_guard lock(completion_mutex_);
        completions.swap(completions_);
      }
      for (auto& completion : completions) completion();
      if (running_.load()) PersistPending();
      // After the completions: nothing this pass inserts is settled in the same pass.
      if (storage_) RetryStorage();
      if (running_.load() && LoadDue()) {
        // The load is a transaction of its own: what this pass wrote so far is committed first.
        if (batch) {
          EndPass(*batch);
          batch.reset();
        }
        LoadFromStorage();
      }
      DispatchWaiting();
      if (batch) EndPass(*batch);
    }
    FlushCounters(false);
    if (running_.load()) {
      // The cycle between passes, alertable; outcomes that arrive meanwhile wait for the next
      // pass. Only this object's owner ends it early (a stop or a flush nudges the wake event).
      TransportSleepSeam().Get()(wake_event_.get(), static_cast<uint32_t>(TransportCycleSeam().Get().count()), true);
    } else {
      {
        std::unique_ptr<RequestStorage::Batch> batch;
        if (storage_) {
          batch = std::make_unique<RequestStorage::Batch>(*storage_);
          BeginPass();
        }
        PersistPending();
        if (batch) EndPass(*batch);
      }
      if (dispatch_.empty() && in_flight_.empty()) {
        ::SetEvent(drain_event_.get());
        break;
      }
      // Stopping: the next pass starts as soon as an outcome arrives.
      Pause(kDrainPollMs);
    }
    if (stop_.load()) break;
  }
  FlushCounters(true);
  // Reports that arrived too late for this run wait in storage for the next one.
  RequestList left;
  {
    std::lock_guard lock(pending_mutex_);
    left.swap(pending_);
    taken_ = appended_;
  }
  if (storage_) {
    RequestStorage::Batch batch(*storage_);
    BeginPass();
    for (auto& request : left) Record(request, 0);
    EndPass(batch);
  }
}

void TransportMgr::BeginPass() {
  pass_inserted_.clear();
  pass_deleted_.clear();
  pass_released_.clear();
}

void TransportMgr::EndPass(RequestStorage::Batch& batch) {
  if (batch.Commit()) {
    if (unstored_.empty()) {
      {
        std::lock_guard lock(flush_mutex_);
        stored_ = taken_;
      }
      flush_cv_.notify_all();
    }
  } else {
    // The whole pass was rolled back, the autoincrement counter with it: the ids handed out
    // may be given to other events, so they are dropped and the events stored again; the
    // deletes and the returns to waiting are made again.
    for (Unstored& inserted : pass_inserted_) {
      inserted.request->row_id = 0;
      unstored_.push_back(std::move(inserted));
    }
    undeleted_.insert(undeleted_.end(), pass_deleted_.begin(), pass_deleted_.end());
    unreleased_.insert(unreleased_.end(), pass_released_.begin(), pass_released_.end());
  }
  backlog_.store(unstored_.size() + undeleted_.size() + unreleased_.size());
  BeginPass();
}

void TransportMgr::Record(const std::shared_ptr<TavrixRequest>& request, int running) {
  int64_t row_id = 0;
  if (storage_->RecordRequest(*request, running, row_id)) {
    request->row_id = row_id;
    pass_inserted_.push_back({request, running});
    return;
  }
  request->row_id = 0;
  if (storage_->last_failure_was_database()) unstored_.push_back({request, running});
}

void TransportMgr::Delete(const std::shared_ptr<TavrixRequest>& request) {
  if (request->row_id == 0) {
    // Delivered before it could be stored: nothing to store any more.
    unstored_.remove_if([&](const Unstored& u) { return u.request == request; });
    return;
  }
  if (storage_->DeleteRequest(request->row_id)) {
    pass_deleted_.push_back(request->row_id);
  } else if (storage_->last_failure_was_database()) {
    undeleted_.push_back(request->row_id);
  }
}

void TransportMgr::Release(const std::shared_ptr<TavrixRequest>& request) {
  if (request->row_id == 0) {
    for (Unstored& u : unstored_) {
      if (u.request == request) u.running = 0;
    }
    return;
  }
  if (storage_->UpdateFailedRequest(*request)) {
    pass_released_.push_back(request);
  } else if (storage_->last_failure_was_database()) {
    unreleased_.push_back(request);
  }
}

void TransportMgr::RetryStorage() {
  RetryWrites(*storage_, unstored_, pass_inserted_, [&](Unstored& unstored) {
    int64_t row_id = 0;
    if (!storage_->RecordRequest(*unstored.request, unstored.running, row_id)) return false;
    unstored.request->row_id = row_id;
    return true;
  });
  RetryWrites(*storage_, undeleted_, pass_deleted_, [&](int64_t row_id) { return storage_->DeleteRequest(row_id); });
  RetryWrites(*storage_, unreleased_, pass_released_,
              [&](const std::shared_ptr<TavrixRequest>& request) { return storage_->UpdateFailedRequest(*request); });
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
    taken_ = appended_;
  }
  for (auto& request : taken) {
    if (storage_) Record(request, 1);
    dispatch_.push_back(std::move(request));
  }
}

bool TransportMgr::LoadDue() {
  if (!storage_) return false;
  const int64_t now = SteadyNowNs();
  if (!load_clock_set_) {
    load_clock_set_ = true;
    last_load_ns_ = now;
  }
  if (now - last_load_ns_ < kLoadIntervalNs) return false;
  last_load_ns_ = now;
  return static_cast<int>(dispatch_.size()) < workers_ - static_cast<int>(in_flight_.size());
}

void TransportMgr::LoadFromStorage() {
  RequestList loaded;
  storage_->LoadPendingRequests(loaded);
  dispatch_.splice(dispatch_.end(), loaded);
}

void TransportMgr::DispatchWaiting() {
  while (!dispatch_.empty() && static_cast<int>(in_flight_.size()) < workers_) {
    auto request = dispatch_.front();
    dispatch_.pop_front();
    in_flight_.push_back(request);
    Dispatch(request);
  }
}

void TransportMgr::Dispatch(const std::shared_ptr<TavrixRequest>& request) {
  pool_.Post([this, request] { request->Run(*this); });
}

void TransportMgr::OnRequestSucceeded(const std::shared_ptr<TavrixRequest>& request) {
  // Deleted now, in this pass: a process that ends after the pass has committed does not send
  // the event again.
  if (storage_) Delete(request);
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
    if (storage_) Release(request);
  }
  utils::LogRequest("Request_Failed", *request);
}

void TransportMgr::RemoveInFlight(const std::shared_ptr<TavrixRequest>& request) {
  // By identity: without storage every row id is 0, and another request must not leave instead.
  const auto found = std::find(in_flight_.begin(), in_flight_.end(), request);
  if (found != in_flight_.end()) in_flight_.erase(found);
}

}  // namespace tavrix

#include "teemo/teemo.h"

#include <windows.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "file_info.h"
#include "slice_transfer.h"
#include "teemo/timing.h"

namespace teemo {

base::Seam<Timing>& TimingSeam() {
  static base::Seam<Timing> seam{Timing{}};
  return seam;
}

const char* GetResultString(Result result) {
  static const char* const kNames[] = {
      "SUCCESSED", "UNKNOWN_ERROR", "INVALID_URL", "INVALID_INDEX_FORMAT", "INVALID_TARGET_FILE_PATH",
      "INVALID_THREAD_NUM", "INVALID_HASH_POLICY", "INVALID_SLICE_POLICY", "INVALID_NETWORK_CONN_TIMEOUT",
      "INVALID_NETWORK_READ_TIMEOUT", "INVALID_FETCH_FILE_INFO_RETRY_TIMES", "ALREADY_DOWNLOADING", "CANCELED",
      "RENAME_TMP_FILE_FAILED", "OPEN_INDEX_FILE_FAILED", "TMP_FILE_EXPIRED", "INIT_CURL_FAILED",
      "INIT_CURL_MULTI_FAILED", "SET_CURL_OPTION_FAILED", "ADD_CURL_HANDLE_FAILED", "CREATE_TARGET_FILE_FAILED",
      "CREATE_TMP_FILE_FAILED", "OPEN_TMP_FILE_FAILED", "URL_DIFFERENT", "TMP_FILE_SIZE_ERROR",
      "TMP_FILE_CANNOT_RW", "FLUSH_TMP_FILE_FAILED", "UPDATE_INDEX_FILE_FAILED", "SLICE_DOWNLOAD_FAILED",
      "HASH_VERIFY_NOT_PASS", "CALCULATE_HASH_FAILED", "FETCH_FILE_INFO_FAILED", "REDIRECT_URL_DIFFERENT",
      "NOT_CLEARLY_RESULT", "UNEXPECTED_FILE_SIZE"};
  const int i = static_cast<int>(result);
  return i >= 0 && i < static_cast<int>(std::size(kNames)) ? kNames[i] : "UNKNOWN";
}

namespace {

constexpr int64_t kDefaultDiskCache = 20 * 1024 * 1024;
constexpr int kFetchInfoTries = 3;

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

CURLSH* MakeConnectionCache() {
  CURLSH* share = curl_share_init();
  if (share && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    curl_share_cleanup(share);
    share = nullptr;
  }
  return share;
}

bool ValidUrl(const std::string& url) {
  auto starts = [&](const char* p) { return url.compare(0, std::strlen(p), p) == 0; };
  return (starts("http://") || starts("https://")) && url.find_first_of(" \r\n\t") == std::string::npos;
}

}  // namespace

struct Teemo::Impl : detail::TransferControl {
  // Connections kept open from one request to the next: the information request's connection
  // carries a slice, and a later transfer from the same server starts on a connection that is
  // already open. Transfers run one at a time, each on its own worker, so the cache is never
  // used by two threads at once. Guarded by `mutex`; replaced only while idle. Null when libcurl
  // cannot make one.
  CURLSH* connections = MakeConnectionCache();

  ~Impl() override {
    if (connections) curl_share_cleanup(connections);
  }

  // Configuration: changed only while idle.
  int32_t thread_num = 1;
  int64_t min_slice = kDefaultMinSliceBytes;
  TlsSetupFunctor tls_setup;
  std::optional<ProxyOption> proxy;
  int64_t expected_size = -1;  // -1: none

  // Run state, guarded by `mutex`.
  mutable std::mutex mutex;
  std::condition_variable changed;
  enum class State { kIdle, kDownloading, kPaused } state = State::kIdle;
  std::thread worker;
  std::shared_ptr<detail::SliceTransfer> transfer;  // the running one, for wake-ups

  std::atomic<bool> stop_flag{false};

  // detail::TransferControl, called on the worker thread.
  bool StopRequested() const override { return stop_flag.load(); }
  bool PauseRequested() const override {
    std::lock_guard lock(mutex);
    return state == State::kPaused;
  }
  bool WaitWhilePaused() override {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return state != State::kPaused || stop_flag.load(); });
    return !stop_flag.load();
  }

  void Wake() {
    std::lock_guard lock(mutex);
    changed.notify_all();
    if (transfer) transfer->Wake();
  }

  void Run(std::string url, std::string target, ResultFunctor on_result, ProgressFunctor on_progress,
           RealtimeSpeedFunctor on_speed, std::shared_ptr<std::promise<Result>> promise, int32_t threads,
           int64_t min_slice_bytes, TlsSetupFunctor tls_setup, std::optional<ProxyOption> proxy_option,
           int64_t expected_size, CURLSH* connection_cache) {
    const Timing timing = TimingSeam().Get();
    auto transfer_ptr = std::make_shared<detail::SliceTransfer>(*this);
    {
      std::lock_guard lock(mutex);
      transfer = transfer_ptr;
    }

    // Progress and speed come from threads of their own, so a callback that blocks (a caller's
    // stall handling sleeps in the speed callback) never holds the transfer or the other.
    std::mutex tick_mutex;
    std::condition_variable tick_cv;
    bool ticking = true;
    auto ticker = [&](std::chrono::milliseconds interval, auto body) {
      return std::thread([&, interval, body]() mutable {
        std::unique_lock lock(tick_mutex);
        while (ticking) {
          if (tick_cv.wait_for(lock, interval, [&] { return !ticking; })) break;
          lock.unlock();
          body();
          lock.lock();
        }
      });
    };
    std::thread progress_thread = ticker(timing.progress_interval, [&] {
      if (on_progress) on_progress(transfer_ptr->total(), transfer_ptr->downloaded());
    });
    int64_t last_received = 0;
    // No speed while the file information is asked for: no byte of the file can come yet, and
    // that request is bounded by its own time-out. A caller's stall handling would otherwise
    // stop a slow answer and turn "not found" into whatever its restart ends with.
    std::thread speed_thread = ticker(timing.speed_interval, [&] {
      if (!transfer_ptr->transferring()) return;
      const int64_t now = transfer_ptr->received();
      const int64_t delta = now - last_received;
      last_received = now;
      const double seconds = std::chrono::duration<double>(timing.speed_interval).count();
      if (on_speed) on_speed(static_cast<int64_t>(delta / seconds));
    });

    detail::TransferRequest request;
    request.url = std::move(url);
    request.target = std::move(target);
    request.threads = threads;
    request.min_slice = min_slice_bytes;
    request.disk_cache = kDefaultDiskCache;
    request.transport.tls_setup = std::move(tls_setup);
    request.transport.proxy = std::move(proxy_option);
    request.transport.connect_timeout = std::chrono::milliseconds(3000);
    request.transport.connections = connection_cache;
    request.transport.https_only = request.url.compare(0, 8, "https://") == 0;
    request.expected_size = expected_size;
    request.info_tries = kFetchInfoTries;
    request.timing = timing;
    const Result result = transfer_ptr->Run(request);

    {
      std::lock_guard lock(tick_mutex);
      ticking = false;
    }
    tick_cv.notify_all();
    progress_thread.join();
    speed_thread.join();
    {
      std::lock_guard lock(mutex);
      transfer.reset();
    }
    // Its multi handle ends before the next transfer may start on the connection cache.
    transfer_ptr.reset();
    {
      std::lock_guard lock(mutex);
      state = State::kIdle;
      changed.notify_all();
    }
    if (on_result) on_result(result);
    promise->set_value(result);
  }
};

Teemo::Teemo() : impl_((EnsureCurlGlobal(), std::make_shared<Impl>())) {}

Teemo::~Teemo() {
  stop();
  std::thread worker;
  {
    std::lock_guard lock(impl_->mutex);
    worker = std::move(impl_->worker);
  }
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
    else worker.join();
  }
}

Result Teemo::setThreadNum(int32_t thread_num) {
  if (thread_num < 1 || thread_num > 100) return INVALID_THREAD_NUM;
  std::lock_guard lock(impl_->mutex);
  impl_->thread_num = thread_num;
  return SUCCESSED;
}

int32_t Teemo::threadNum() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->thread_num;
}

Result Teemo::setMinSliceBytes(int64_t bytes) {
  if (bytes < 1) return INVALID_SLICE_POLICY;
  std::lock_guard lock(impl_->mutex);
  impl_->min_slice = bytes;
  return SUCCESSED;
}

void Teemo::setTlsSetup(TlsSetupFunctor setup) {
  std::lock_guard lock(impl_->mutex);
  impl_->tls_setup = std::move(setup);
}

void Teemo::setProxy(std::optional<ProxyOption> proxy) {
  std::lock_guard lock(impl_->mutex);
  impl_->proxy = std::move(proxy);
}

void Teemo::setExpectedSize(std::optional<uint64_t> bytes) {
  std::lock_guard lock(impl_->mutex);
  constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  impl_->expected_size = bytes ? static_cast<int64_t>(std::min(*bytes, kLargest)) : -1;
}

std::shared_future<Result> Teemo::start(const std::string& url, const std::string& target_file_path,
                                        ResultFunctor result_functor, ProgressFunctor progress_functor,
                                        RealtimeSpeedFunctor realtime_speed_functor) {
  auto promise = std::make_shared<std::promise<Result>>();
  std::shared_future<Result> future = promise->get_future().share();
  auto refuse = [&](Result r) {
    if (result_functor) result_functor(r);
    promise->set_value(r);
    return future;
  };
  if (!ValidUrl(url)) return refuse(INVALID_URL);
  if (target_file_path.empty()) return refuse(INVALID_TARGET_FILE_PATH);

  std::thread previous;
  std::unique_lock lock(impl_->mutex);
  if (impl_->state != Impl::State::kIdle) {
    lock.unlock();
    return refuse(ALREADY_DOWNLOADING);
  }
  previous = std::move(impl_->worker);
  impl_->state = Impl::State::kDownloading;
  impl_->stop_flag = false;
  const int32_t threads = impl_->thread_num;
  const int64_t min_slice = impl_->min_slice;
  TlsSetupFunctor tls_setup = impl_->tls_setup;
  std::optional<ProxyOption> proxy = impl_->proxy;
  const int64_t expected_size = impl_->expected_size;
  CURLSH* connections = impl_->connections;
  // The worker is stored before the lock goes: a transfer that ends at once makes the kit idle
  // again, and a second start must then find this worker to join, not an empty slot it would
  // assign over a running thread. The worker's first step waits for this lock.
  std::shared_ptr<Impl> impl = impl_;
  try {
    impl_->worker = std::thread([impl, url, target_file_path, result_functor, progress_functor,
                                 realtime_speed_functor, promise, threads, min_slice, tls_setup, proxy,
                                 expected_size, connections]() mutable {
      impl->Run(std::move(url), std::move(target_file_path), std::move(result_functor),
                std::move(progress_functor), std::move(realtime_speed_functor), promise, threads, min_slice,
                std::move(tls_setup), std::move(proxy), expected_size, connections);
    });
  } catch (const std::system_error&) {
    impl_->state = Impl::State::kIdle;
    impl_->worker = std::move(previous);
    lock.unlock();
    return refuse(UNKNOWN_ERROR);
  }
  lock.unlock();
  // The previous worker has handed out its result already; it may still be unwinding.
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id()) previous.detach();
    else previous.join();
  }
  return future;
}

void Teemo::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state == Impl::State::kIdle) return;
    impl_->stop_flag = true;
  }
  impl_->Wake();
}

void Teemo::pause() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != Impl::State::kDownloading) return;
    impl_->state = Impl::State::kPaused;
  }
  impl_->Wake();
}

void Teemo::resume() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != Impl::State::kPaused) return;
    impl_->state = Impl::State::kDownloading;
  }
  impl_->Wake();
}

void Teemo::closeIdleConnections() {
  CURLSH* old = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != Impl::State::kIdle) return;
    old = impl_->connections;
    impl_->connections = MakeConnectionCache();
  }
  // No worker holds it: each one lets go of the cache before the kit turns idle.
  if (old) curl_share_cleanup(old);
}

bool Teemo::isIdle() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state == Impl::State::kIdle;
}

bool Teemo::isDownloading() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state == Impl::State::kDownloading;
}

bool Teemo::isPaused() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state == Impl::State::kPaused;
}

}  // namespace teemo

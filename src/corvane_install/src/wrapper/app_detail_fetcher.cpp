#include "wrapper/app_detail_fetcher.h"

#include <filesystem>
#include <system_error>

#include "base/detached_thread.h"
#include "log/logger.h"

AppDetailFetcher::AppDetailFetcher(Tools tools) : state_(std::make_shared<State>()) {
  state_->tools = std::move(tools);
}

AppDetailFetcher::~AppDetailFetcher() { Stop(kStopWait); }

AppDetailFetcher::Result AppDetailFetcher::Fetch(const Tools& tools, const std::string& app_id,
                                                 const std::wstring& logo_path) {
  Result result;
  result.app_id = app_id;
  result.detail = tools.get_app_detail ? tools.get_app_detail(app_id) : std::nullopt;
  if (result.detail && !logo_path.empty() && tools.download) {
    const HttpResult transfer = tools.download(result.detail->downloader_icon, logo_path);
    std::error_code ec;
    if (transfer.TransferOk() && std::filesystem::exists(logo_path, ec)) result.logo_path = logo_path;
  }
  return result;
}

void AppDetailFetcher::Request(std::string app_id, std::wstring logo_path) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop) return;
    state_->waiting = Job{std::move(app_id), std::move(logo_path), ++state_->requested};
    // A result not yet taken belongs to an app the window is no longer asked to show.
    state_->done.reset();
  }
  state_->cv.notify_all();
  if (!thread_.joinable()) thread_ = std::thread([state = state_] { Run(state); });
}

std::optional<AppDetailFetcher::Result> AppDetailFetcher::Take() {
  std::lock_guard lock(state_->mutex);
  std::optional<Result> result = std::move(state_->done);
  state_->done.reset();
  return result;
}

bool AppDetailFetcher::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting || state_->running || state_->done;
}

bool AppDetailFetcher::Stop(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  state_->waiting.reset();
  state_->cv.notify_all();
  if (!thread_.joinable()) return true;
  const bool ended = state_->cv.wait_for(lock, bound, [&] { return state_->ended; });
  lock.unlock();
  if (ended) {
    thread_.join();
    return true;
  }
  LOG("app detail fetch still running at close; left to end on its own");
  base::AbandonThread(std::move(thread_));
  return false;
}

void AppDetailFetcher::Run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->cv.wait(lock, [&] { return state->stop || state->waiting; });
    if (state->stop) break;
    const Job job = std::move(*state->waiting);
    state->waiting.reset();
    state->running = true;
    lock.unlock();

    Result result = Fetch(state->tools, job.app_id, job.logo_path);

    lock.lock();
    state->running = false;
    if (state->stop) break;
    if (job.number != state->requested) {
      LOG("app detail of {} dropped: a later request overtook it", job.app_id);
      continue;
    }
    state->done = std::move(result);
    lock.unlock();
    if (state->tools.announce) state->tools.announce();
    lock.lock();
  }
  state->ended = true;
  state->cv.notify_all();
}

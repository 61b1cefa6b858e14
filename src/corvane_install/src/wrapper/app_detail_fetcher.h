#pragma once
// The app-detail request and the logo download, on one worker the window owns. One fetch runs
// at a time: a request made while one runs waits in place of any earlier waiting one, and the
// result of a fetch that a later request overtook is dropped, so the window ends up showing the
// app it was asked for last and never starts a thread per request.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "data/app_detail.h"
#include "portable/webclient/http_result.h"

class AppDetailFetcher {
 public:
  struct Result {
    std::string app_id;
    std::optional<AppDetail> detail;
    std::wstring logo_path;  // empty when the logo was not fetched
  };
  struct Tools {
    std::function<std::optional<AppDetail>(const std::string& app_id)> get_app_detail;
    std::function<HttpResult(const std::string& url, const std::wstring& path)> download;
    // Runs on the worker once a result waits to be taken (the window posts itself a message).
    std::function<void()> announce;
  };

  explicit AppDetailFetcher(Tools tools);
  // One fetch on the calling thread: the detail, then (with a logo path) the logo into that file.
  static Result Fetch(const Tools& tools, const std::string& app_id, const std::wstring& logo_path);
  ~AppDetailFetcher();  // Stop(kStopWait)
  AppDetailFetcher(const AppDetailFetcher&) = delete;
  AppDetailFetcher& operator=(const AppDetailFetcher&) = delete;

  // Fetches the detail of `app_id` and, when `logo_path` is not empty, its logo into that file.
  void Request(std::string app_id, std::wstring logo_path);
  // The latest request's result, once it is there.
  std::optional<Result> Take();
  // A request waits or runs, or its result has not been taken.
  bool busy() const;
  // Takes no more requests and ends the worker: joined when its fetch ends within `bound`, else
  // left to end on its own (it touches nothing but its shared state). True when joined.
  bool Stop(std::chrono::milliseconds bound);

  static constexpr std::chrono::milliseconds kStopWait{3000};

 private:
  struct Job {
    std::string app_id;
    std::wstring logo_path;
    uint64_t number = 0;
  };
  struct State {
    Tools tools;
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::optional<Job> waiting;
    std::optional<Result> done;
    uint64_t requested = 0;  // number of the latest request
    bool running = false;
    bool stop = false;
    bool ended = false;
  };
  static void Run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

#pragma once
// The program's one log file: any thread formats and queues a line, one writer
// thread appends the queued lines to %TEMP%\Pelkrow\Corvane\<name>.log.

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <ios>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/scoped_handle.h"
#include "base/held_chain.h"

#ifndef FMT_HEADER_ONLY
#define FMT_HEADER_ONLY
#endif
#include <fmt/format.h>

struct LogSourceLocation {
  uint32_t line = 0;
  uint32_t column = 0;
  const char* file_name = "";
  const char* function_name = "";
};

class Logger {
 public:
  static Logger& GetInstance();

  // Public so that tests can run a logger of their own beside the process-wide one.
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Runs `open` (the opening of the log's folders or file) with the rights the log's place
  // needs; false, with `open` not run, when they cannot be had. Writes need none: they go
  // through the handle kept open.
  using OpenRights = std::function<bool(const std::function<void()>& open)>;

  // `mode` with std::ios_base::app appends to an existing file; without it the file starts empty.
  // Without `rights` the folders and file are opened with the thread's own.
  void Init(std::string_view name, std::ios_base::openmode mode, OpenRights rights = {});
  void Uninit();

  template <typename... Args>
  void Log(std::string_view format, const LogSourceLocation& location, uint32_t thread_id,
           const Args&... args) {
    if (!enabled_.load()) return;
    std::string message;
    try {
      message = fmt::vformat(format, fmt::make_format_args(args...));
    } catch (const std::exception& e) {
      // A format text that disagrees with its arguments must never cost the caller;
      // the raw text is kept so the fault can be found.
      message = std::string(format) + " [log format error: " + e.what() + "]";
    }
    Enqueue(fmt::format("{}[{}.{}][{}]: {}", FormatLogTime(), thread_id, ProcessId(),
                        location.function_name, message));
  }

  void WriteRaw(std::string text) { Enqueue(std::move(text)); }

  const std::wstring& path() const { return path_; }
  // The open file, for tests that play a stray close of its value elsewhere in the process.
  HANDLE file_handle() const { return file_.get(); }
  bool enabled() const { return enabled_.load(); }

  static std::string FormatLogTime();
  static std::string FormatLogTime(int64_t unix_100ns);

 private:
  static uint32_t ProcessId();
  void Enqueue(std::string line);
  void WriterThread();
  void WriteLine(const std::string& line);
  bool WriteText(const std::string& text);
  // Opens the file in the held folders (emptied with `truncate`, else appended to), protected
  // from a close elsewhere.
  void OpenFile(bool truncate);
  // Runs `open` through rights_ (when set); the file stays closed when they cannot be had.
  void WithRights(const std::function<void()>& open);
  void CloseFile();

  std::wstring path_;
  std::wstring file_name_;
  base::HeldFolderChain folders_;  // the file's folders, held while the log is open
  OpenRights rights_;              // Init's, for the one opening again after a failed write
  // A plain file handle, not a file stream: the program carries no stream or locale code.
  base::ScopedHandle file_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> opened_{false};  // Init opened the file
  std::mutex mutex_;
  std::mutex uninit_mutex_;  // one footer even when two threads stop the logger at once
  std::condition_variable cv_;
  std::thread writer_;
  std::once_flag once_;
  std::deque<std::string> queue_;
  bool reopened_ = false;  // the writer's (then the final drain's) own
};

std::string FormatLogTime();

// "operator()" is spelt "operator ()" in the file so lambda lines read alike on every compiler.
constexpr const char* LogFunctionName(const char* name) {
  return (name[0] == 'o' && std::string_view(name) == "operator()") ? "operator ()" : name;
}

struct LogSite {
  std::string_view format;
  uint32_t thread_id;
  LogSourceLocation location;

  template <typename... Args>
  void Write(const Args&... args) const {
    Logger::GetInstance().Log(format, location, thread_id, args...);
  }
};

#define CVN_LOG_SITE(format)                                                              \
  ::LogSite {                                                                             \
    (format), static_cast<uint32_t>(::GetCurrentThreadId()),                              \
        ::LogSourceLocation{static_cast<uint32_t>(__LINE__), 0, __FILE__,                 \
                            ::LogFunctionName(__FUNCTION__)}                              \
  }

// LOG("text {}", value): one line in the program's log.
#define LOG(format, ...) CVN_LOG_SITE(format).Write(__VA_ARGS__)

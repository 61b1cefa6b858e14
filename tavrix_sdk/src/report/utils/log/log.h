#pragma once
// The telemetry library's own debug log, "tavrix_report.log" beside the running executable.
// It exists only in debug mode and only when the process is not elevated: InitSDK switches it
// off for good outside debug mode, an elevated logger (or one whose writer thread could not
// start) stops at once and switches it off, and a statement then costs two flag tests. Statements queue records; one detached writer thread
// appends them, rotates the file at 8 MiB (one ".bak" kept) and ends the file with " End..."
// when the process exits.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/seam.h"

namespace tavrix {
class TavrixRequest;
}

namespace Tavrix {

// Frozen: the levels and the names printed for them.
enum LogLevel : int32_t {
  kLogStart = 0,  // "Info": the logger's own first line
  kLogInfo = 1,
  kLogWarn = 2,
  kLogError = 3,
};

inline constexpr uint64_t kLogRotateBytes = 8ull * 1024 * 1024;

// Folder of the process-wide log; empty = beside the running executable.
base::Seam<std::wstring>& LogFolderSeam();

// Starts the writer thread: 0, or the threading library's error (the body then never runs).
using LogWriterStarter = std::function<int(std::function<void()> body)>;
base::Seam<LogWriterStarter>& LogWriterStarterSeam();

class Logger {
 public:
  // The process-wide logger, started on first use; it stops (and writes its last line) at exit.
  static Logger& Instance();
  // The SDK log switch: on at program start; SwitchOff is for good.
  static bool Enabled();
  static void SwitchOff();
  // Whether the process-wide logger was ever created.
  static bool InstanceStarted();

  explicit Logger(std::wstring path);
  ~Logger();  // Stop()
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Starts the writer thread and queues the "Start..." line. Elevated, or when the writer thread
  // cannot start, it only stops the logger: nothing is thrown, and nothing is written.
  void Start();
  void Write(int32_t level, std::string_view file, std::string_view function, int line, DWORD thread_id,
             std::wstring text);
  // Sets the stopped flag and waits (bounded) until the writer has written " End..." and left.
  void Stop();
  bool stopped() const;
  const std::wstring& path() const { return path_; }

 private:
  struct Shared;
  std::wstring path_;
  std::shared_ptr<Shared> shared_;
};

// One log statement: built on the caller's thread, handed to the logger when it ends.
class SdkLogLine {
 public:
  SdkLogLine(int32_t level, const char* file, const char* function, int line);
  ~SdkLogLine();
  SdkLogLine(const SdkLogLine&) = delete;
  SdkLogLine& operator=(const SdkLogLine&) = delete;

  SdkLogLine& operator<<(const char* text);
  SdkLogLine& operator<<(const std::string& text);
  SdkLogLine& operator<<(std::string_view text);
  SdkLogLine& operator<<(bool value);
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
  SdkLogLine& operator<<(T value) {
    if (active_) text_ += std::to_wstring(value);
    return *this;
  }

 private:
  bool active_;
  int32_t level_;
  const char* file_;
  const char* function_;
  int line_;
  std::wstring text_;
};

// The line's text, without time and place: exposed for tests of the format.
std::string FormatLogLine(int32_t level, const SYSTEMTIME& time, std::string_view file, std::string_view function,
                          int line, DWORD thread_id, std::wstring_view text);
// backup = path + ".bak": the old backup goes, the log takes its name.
void RotateLogFile(const std::wstring& path);

}  // namespace Tavrix

#define TAVRIX_LOG(level) ::Tavrix::SdkLogLine((level), __FILE__, __func__, __LINE__)
#define TAVRIX_INFO TAVRIX_LOG(::Tavrix::kLogInfo)
#define TAVRIX_ERROR TAVRIX_LOG(::Tavrix::kLogError)

namespace utils {
// One Info line about a request: tag, event code, log id, event time and attempt count.
void LogRequest(std::string_view tag, const tavrix::TavrixRequest& request);
}  // namespace utils

/*
 * Implements the SDK debug log as a queue. SdkLogLine builds a statement's text on the caller's
 * thread and, in its destructor, hands a timestamped record to the process-wide Logger. Logger
 * pushes the record onto a mutex-guarded deque and wakes one writer thread, which Start launches
 * once through a replaceable starter. The writer swaps out the whole queue, appends each line,
 * rotates the file past the size limit and, after Stop, writes a closing line. The exit guard
 * created by Instance calls Stop, which waits for the writer for at most three seconds.
 */
#include "report/utils/log/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/detached_thread.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "log/logger.h"
#include "report/request/tavrix_request.h"

namespace Tavrix {

namespace {

// Longer file and function names are cut to this many characters in a record.
constexpr size_t kMaxNameLength = 259;

struct SdkLogRecord {
  int32_t level = kLogInfo;
  std::string file;
  std::string function;
  int line = 0;
  DWORD thread_id = 0;
  SYSTEMTIME time{};
  std::wstring text;
};

std::atomic<bool>& Switch() {
  static std::atomic<bool> on{true};
  return on;
}

std::atomic<bool>& InstanceMade() {
  static std::atomic<bool> made{false};
  return made;
}

// kLogStart falls to the default and prints as "Info".
const char* LevelName(int32_t level) {
  switch (level) {
    case kLogWarn:
      return "Warn";
    case kLogError:
      return "Error";
    default:
      return "Info";
  }
}

// Prints, for example, "yyyy-mm-dd 09:05:03:007": the date, then milliseconds after a colon.
std::string TimeText(const SYSTEMTIME& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d:%03d", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds);
  return buffer;
}

std::wstring DefaultLogPath() {
  std::wstring folder = LogFolderSeam().Get();
  if (folder.empty()) {
    const std::wstring exe = GetExePath();
    const size_t slash = exe.find_last_of(L'\\');
    folder = slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash);
  }
  return folder + L"\\tavrix_report.log";
}

}  // namespace

// Held through a shared_ptr by both the Logger and the writer's lambda, so the writer's state
// stays alive even if Stop stops waiting and the Logger goes away.
struct Logger::Shared {
  std::wstring path;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<SdkLogRecord> queue;
  std::atomic<bool> stopped{false};
  bool started = false;
  bool finished = false;  // the writer has written its last line; guarded by mutex
  std::condition_variable done;

  void WriterLoop();
};

void Logger::Shared::WriterLoop() {
  // When the file cannot be opened, the loop still runs and drains the queue, but the records are
  // dropped.
  FILE* file = _wfopen(path.c_str(), L"at");
  for (;;) {
    std::deque<SdkLogRecord> batch;
    {
      std::unique_lock lock(mutex);
      while (!stopped.load() && queue.empty()) wake.wait_for(lock, std::chrono::seconds(1));
      // Taking the whole queue at once lets the file writes happen without holding the mutex, so
      // Write never waits on the disk.
      batch.swap(queue);
    }
    for (const SdkLogRecord& record : batch) {
      if (!file) break;
      const std::string line = FormatLogLine(record.level, record.time, record.file, record.function, record.line,
                                             record.thread_id, record.text);
      std::fputs(line.c_str(), file);
      std::fputc('\n', file);
      // Flushing after each line keeps the file complete up to the last written record if the
      // process ends abruptly.
      std::fflush(file);
    }
    if (stopped.load()) break;
    // Size is checked only between batches, so the file can grow past the limit by one batch
    // before it is renamed to ".bak" and a fresh one is started.
    if (file && std::ftell(file) > static_cast<long>(kLogRotateBytes)) {
      std::fclose(file);
      RotateLogFile(path);
      file = _wfopen(path.c_str(), L"wt");
    }
  }
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  if (file) {
    std::fputs((TimeText(now) + " End...\n").c_str(), file);
    std::fclose(file);
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(path), ec);
  // The closing line can push the file past the limit, so it is rotated again here and the next
  // run starts with a small file.
  if (!ec && size > kLogRotateBytes) RotateLogFile(path);
  {
    std::lock_guard lock(mutex);
    // finished is set under the mutex so that Stop's predicate wait cannot miss it.
    finished = true;
  }
  done.notify_all();
}

base::Seam<std::wstring>& LogFolderSeam() {
  static base::Seam<std::wstring> seam;
  return seam;
}

base::Seam<LogWriterStarter>& LogWriterStarterSeam() {
  static base::Seam<LogWriterStarter> seam([](std::function<void()> body) { return base::StartDetached(std::move(body)); });
  return seam;
}

Logger& Logger::Instance() {
  // Never destroyed: a statement made during exit must still find a logger. The guard below
  // stops it at exit, so the writer writes its closing line while the process still runs.
  static Logger* logger = [] {
    auto* made = new Logger(DefaultLogPath());
    made->Start();
    // Not started (elevated, or no writer thread): later statements are not even built.
    if (made->stopped()) SwitchOff();
    InstanceMade().store(true);
    return made;
  }();
  struct ExitGuard {
    ~ExitGuard() { logger->Stop(); }
  };
  // Constructed after the logger on the first call only, so it is destroyed during static
  // destruction and stops the logger then.
  static ExitGuard guard;
  return *logger;
}

bool Logger::Enabled() { return Switch().load(std::memory_order_relaxed); }
void Logger::SwitchOff() { Switch().store(false); }
bool Logger::InstanceStarted() { return InstanceMade().load(); }

// The writer reads the path from the shared state, so the path is copied there.
Logger::Logger(std::wstring path) : path_(std::move(path)), shared_(std::make_shared<Shared>()) {
  shared_->path = path_;
}

Logger::~Logger() { Stop(); }

void Logger::Start() {
  // The file lies beside the program, mostly in the user's downloads, and is opened, renamed
  // and deleted there by path: elevated, a link the user put in its place would turn that into
  // an administrator's write or delete anywhere. An elevated run keeps no SDK log.
  if (base::UserRightsSeams::Elevated().Get()()) {
    shared_->stopped.store(true);
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    // A second Start does nothing, so at most one writer thread runs per logger.
    if (shared_->started) return;
    shared_->started = true;
  }
  if (const int error = LogWriterStarterSeam().Get()([shared = shared_] { shared->WriterLoop(); }); error != 0) {
    // Reached from a statement's destructor: nothing may leave here. The SDK log is off for the
    // run, and the program's own log says why.
    LOG("telemetry: SDK log writer not started, error {}; the SDK log stays off", error);
    shared_->stopped.store(true);
    return;
  }
  // Queued only after the writer exists, so "Start..." is the first record.
  Write(kLogStart, __FILE__, __func__, __LINE__, ::GetCurrentThreadId(), L"Start...");
}

void Logger::Write(int32_t level, std::string_view file, std::string_view function, int line, DWORD thread_id,
                   std::wstring text) {
  // Records written after Stop, or to a logger that never started, are dropped.
  if (shared_->stopped.load()) return;
  SdkLogRecord record;
  record.level = level;
  record.file = std::string(file.substr(0, kMaxNameLength));
  record.function = std::string(function.substr(0, kMaxNameLength));
  record.line = line;
  record.thread_id = thread_id;
  ::GetLocalTime(&record.time);
  record.text = std::move(text);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(record));
  }
  // notify_one is called after the lock is released, so the writer can take the mutex as soon as
  // it wakes.
  shared_->wake.notify_one();
}

void Logger::Stop() {
  {
    std::lock_guard lock(shared_->mutex);
    // Setting stopped under the mutex makes every later Stop return here. A logger that was never
    // started has no writer to wait for.
    if (shared_->stopped.exchange(true) || !shared_->started) return;
  }
  shared_->wake.notify_all();
  std::unique_lock lock(shared_->mutex);
  // Bounded: an exit must not hang on a log file stuck on a slow disk.
  shared_->done.wait_for(lock, std::chrono::seconds(3), [this] { return shared_->finished; });
}

bool Logger::stopped() const { return shared_->stopped.load(); }

SdkLogLine::SdkLogLine(int32_t level, const char* file, const char* function, int line)
    : active_(Logger::Enabled()), level_(level), file_(file), function_(function), line_(line) {
  if (active_) text_.reserve(512);
}

SdkLogLine::~SdkLogLine() {
  // The switch is checked again because it may have been turned off while the statement was being
  // built.
  if (!active_ || !Logger::Enabled()) return;
  // The first statement of the process creates and starts the process-wide logger.
  Logger& logger = Logger::Instance();
  if (logger.stopped()) return;
  logger.Write(level_, file_, function_, line_, ::GetCurrentThreadId(), std::move(text_));
}

SdkLogLine& SdkLogLine::operator<<(const char* text) {
  // A null pointer is ignored, not appended.
  if (active_ && text) text_ += Utf8ToWide(text);
  return *this;
}
SdkLogLine& SdkLogLine::operator<<(const std::string& text) {
  if (active_) text_ += Utf8ToWide(text);
  return *this;
}
SdkLogLine& SdkLogLine::operator<<(std::string_view text) {
  if (active_) text_ += Utf8ToWide(text);
  return *this;
}
SdkLogLine& SdkLogLine::operator<<(bool value) {
  if (active_) text_ += value ? L"true" : L"false";
  return *this;
}

std::string FormatLogLine(int32_t level, const SYSTEMTIME& time, std::string_view file, std::string_view function,
                          int line, DWORD thread_id, std::wstring_view text) {
  // __FILE__ carries whichever separator the build used: only the name itself is printed.
  const size_t slash = file.find_last_of("\\/");
  // For example, "src\\log\\log.cpp" or "src/log/log.cpp" both print as "log.cpp".
  const std::string file_name(slash == std::string_view::npos ? file : file.substr(slash + 1));
  char place[512];
  // For example, " [tid=12][Warn][log.cpp:Start@:582] ". place holds 512 bytes, and snprintf cuts
  // anything longer.
  std::snprintf(place, sizeof(place), " [tid=%d][%s][%s:%s@:%d] ", static_cast<int>(thread_id), LevelName(level),
                file_name.c_str(), std::string(function).c_str(), line);
  return TimeText(time) + place + WideToUtf8(text);
}

void RotateLogFile(const std::wstring& path) {
  const std::wstring backup = path + L".bak";
  // MoveFileW does not replace an existing file, so the old backup is removed first. It is removed
  // only when there is a log to take its place.
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) ::DeleteFileW(backup.c_str());
  ::MoveFileW(path.c_str(), backup.c_str());
}

}  // namespace Tavrix

namespace utils {

void LogRequest(std::string_view tag, const tavrix::TavrixRequest& request) {
  // Returns before the map lookups and string copies when the log is off.
  if (!Tavrix::Logger::Enabled()) return;
  const auto& map = request.event_map();
  const auto log_id = map.find("log_id");
  const auto event_time = map.find("event_time");
  // A missing log_id or event_time prints as an empty value.
  TAVRIX_INFO << tag << ", event_code=" << request.event_code()
              << ", log_id=" << (log_id == map.end() ? std::string() : log_id->second)
              << ", event_time=" << (event_time == map.end() ? std::string() : event_time->second)
              << ", report_count=" << static_cast<unsigned>(request.attempt_count);
}

}  // namespace utils

#include "log/logger.h"

#include <ctime>
#include <system_error>

#include "product/product_names.h"

namespace {

constexpr std::string_view kRule =
    "=================================================================";  // 65
static_assert(kRule.size() == 65);

// 100-ns ticks between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

std::wstring TempFolder() {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  return (n > 0 && n <= MAX_PATH) ? std::wstring(temp, n) : std::wstring(L".");
}

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

}  // namespace

Logger& Logger::GetInstance() {
  static Logger instance;
  return instance;
}

Logger::~Logger() {
  if (enabled_.load()) Uninit();
}

uint32_t Logger::ProcessId() {
  static const uint32_t pid = ::GetCurrentProcessId();
  return pid;
}

std::string Logger::FormatLogTime() {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return FormatLogTime(static_cast<int64_t>(v.QuadPart) - kUnixEpochIn100ns);
}

std::string Logger::FormatLogTime(int64_t unix_100ns) {
  __time64_t seconds = unix_100ns / 10000000;
  int millis = static_cast<int>((unix_100ns / 10000) % 1000);
  struct tm local = {};
  char text[32] = {};
  if (_localtime64_s(&local, &seconds) != 0 ||
      std::strftime(text, sizeof(text), "%m-%d %H:%M:%S", &local) == 0) {
    text[0] = '\0';
  }
  return fmt::format("[{}.{:03}] ", text, millis);
}

std::string FormatLogTime() { return Logger::FormatLogTime(); }

void Logger::Init(std::string_view name, std::ios_base::openmode mode, OpenRights rights) {
  std::call_once(once_, [&] {
    rights_ = std::move(rights);
    // The folders are held for the whole run, so the file opened again after a failed write
    // is still the one in them.
    const std::wstring temp = TempFolder();
    file_name_ = Widen(name) + L".log";
    path_ = temp + (temp.back() == L'\\' ? L"" : L"\\") + product_names::kMaker + L"\\" + product_names::kProduct + L"\\" +
            file_name_;
    const bool truncate = (mode & std::ios_base::app) == 0;
    WithRights([&] {
      folders_.Open(temp, {product_names::kMaker, product_names::kProduct});
      OpenFile(truncate);
    });
    opened_.store(file_.valid());
    enabled_.store(true);
    try {
      writer_ = std::thread(&Logger::WriterThread, this);
    } catch (const std::system_error&) {
      // Without a writer the lines stay queued and are written by the final drain.
    }
    WriteRaw(fmt::format("\n\n{}\n{}[{}.{}] log start", kRule, FormatLogTime(),
                         ::GetCurrentThreadId(), ProcessId()));
  });
}

void Logger::Enqueue(std::string line) {
  if (!enabled_.load()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock: once Uninit has cleared the flag, the final drain
    // may already have run, and a line queued now would be lost unseen.
    if (!enabled_.load()) return;
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
}

void Logger::OpenFile(bool truncate) {
  // Without its folders (a link among them, or none could be made) there is no log: the
  // program runs on without one.
  file_ = folders_.OpenFile(file_name_, truncate);
}

void Logger::WithRights(const std::function<void()>& open) {
  if (!rights_) {
    open();
  } else if (!rights_(open)) {
    // No log rather than one opened with more rights than its place allows.
    file_.reset();
  }
}

void Logger::CloseFile() {
  file_.reset();
}

bool Logger::WriteText(const std::string& text) {
  DWORD written = 0;
  return ::WriteFile(file_.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

void Logger::WriteLine(const std::string& line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  if (WriteText(text) || reopened_) return;
  // Once per run the file is opened again, and the log says so: a stretch of lost lines is
  // never silent. The old value is let go without a close: it may no longer be this
  // logger's handle.
  const DWORD error = ::GetLastError();
  reopened_ = true;
  (void)file_.release();
  WithRights([this] { OpenFile(/*truncate=*/false); });
  WriteText(fmt::format("{}[{}.{}] log write failed with error {}, file opened again: lines before this one may be missing\n",
                        FormatLogTime(), ::GetCurrentThreadId(), ProcessId(), error));
  WriteText(text);
}

void Logger::WriterThread() {
  while (true) {
    std::deque<std::string> taken;
    bool running;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return !queue_.empty() || !enabled_.load(); });
      taken.swap(queue_);
      running = enabled_.load();
    }
    if (file_.valid()) {
      for (const auto& line : taken) WriteLine(line);
    }
    if (!running) break;
  }
}

void Logger::Uninit() {
  std::lock_guard<std::mutex> stopping(uninit_mutex_);
  if (!enabled_.load()) return;
  // Not file_ itself: the writer may be opening the file again at this moment.
  if (opened_.load()) {
    WriteRaw(fmt::format("{}[{}.{}] log end\n{}", FormatLogTime(), ::GetCurrentThreadId(),
                         ProcessId(), kRule));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_.store(false);
  }
  cv_.notify_all();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
  if (file_.valid()) {
    std::deque<std::string> rest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rest.swap(queue_);
    }
    for (const auto& line : rest) WriteLine(line);
    CloseFile();
  }
  folders_.Release();
}

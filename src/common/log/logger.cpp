#include "log/logger.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "product/product_names.h"

namespace {

constexpr std::string_view kRule =
    "=================================================================";  // 65
static_assert(kRule.size() == 65);

// 100-ns ticks between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

std::filesystem::path LogFolder() {
  wchar_t temp[MAX_PATH + 1] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  std::filesystem::path base = (n > 0 && n <= MAX_PATH) ? std::filesystem::path(temp)
                                                        : std::filesystem::path(L".");
  return base / product_names::kMaker / product_names::kProduct;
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

void Logger::Init(std::string_view name, std::ios_base::openmode mode) {
  std::call_once(once_, [&] {
    namespace fs = std::filesystem;
    const fs::path folder = LogFolder();
    std::error_code ec;
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) fs::remove(folder, ec);
    ec.clear();
    if (!fs::exists(folder, ec) || ec) {
      ec.clear();
      fs::create_directories(folder, ec);
    }
    const fs::path file = folder / fs::path(std::u8string(name.begin(), name.end()) + u8".log");
    path_ = file.wstring();
    // Shared for reading and writing as the C runtime opens files, so that a reader (or a
    // second process logging to the same name) is not locked out.
    const bool append = (mode & std::ios_base::app) != 0;
    OpenFile(append ? OPEN_ALWAYS : CREATE_ALWAYS);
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

void Logger::OpenFile(DWORD disposition) {
  const DWORD access = disposition == CREATE_ALWAYS ? GENERIC_WRITE : FILE_APPEND_DATA;
  file_.reset(::CreateFileW(path_.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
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
  OpenFile(OPEN_ALWAYS);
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
}

#include "portable/sqlite/core/sqlite_database.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/report_port.h"
#include "base/system_helpers.h"
#include "log/logger.h"
#include "product/folders.h"
#include "product/multi_inst.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultBusyTimeoutMs = 5000;

std::mutex g_flags_mutex;
std::vector<DatabaseReportOnce*>& AllFlags() {
  static std::vector<DatabaseReportOnce*> flags;
  return flags;
}

bool IsRegularFile(const std::wstring& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

// The copy is one file that holds every committed row: the rows still in the write-ahead log
// (an open connection keeps them there) are read along. A file SQLite cannot read, which may
// be the failure being reported, is copied byte for byte instead. 0 on success.
DWORD CopyDatabaseFile(const std::wstring& from, const std::wstring& to) {
  try {
    SQLite::Database source(WideToUtf8(from), SQLite::OPEN_READWRITE);
    source.setBusyTimeout(DatabaseBusyTimeoutSeam().Get());
    ::DeleteFileW(to.c_str());  // the snapshot is written only to a file that does not exist
    SQLite::Statement snapshot(source, "VACUUM INTO ?");
    snapshot.bind(1, WideToUtf8(to));
    snapshot.exec();
    return 0;
  } catch (const std::exception& e) {
    LOG("DB snapshot failed, copying the file as it is: {}", e.what());
  }
  return CopyFileContents(from, to);
}

}  // namespace

void SqliteDatabase::Initialize(const std::wstring& path, const std::string& create_sql) {
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (!fs::exists(fs::path(path), ec)) LOG("DB file not exist, creating: {}", WideToUtf8(path));
  try {
    database_ = std::make_shared<SQLite::Database>(WideToUtf8(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    path_ = path;
    if (!Prepare(create_sql)) database_.reset();
  } catch (const std::exception& e) {
    database_.reset();
    path_ = path;
    static DatabaseReportOnce once;
    once.Report(kDbOpOpen, path, e.what(), std::string());
  }
}

bool SqliteDatabase::Prepare(const std::string& create_sql) {
  try {
    database_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    database_->exec(fmt::format("PRAGMA busy_timeout = {}", DatabaseBusyTimeoutSeam().Get()));
    database_->exec(create_sql);
    return true;
  } catch (const SQLite::Exception& e) {
    static DatabaseReportOnce once;
    once.Report(kDbOpPrepare, path_, e.what(), create_sql);
  } catch (const std::exception& e) {
    static DatabaseReportOnce once;
    once.Report(kDbOpPrepare, path_, e.what(), create_sql);
  } catch (...) {
    static DatabaseReportOnce once;
    once.Report(kDbOpPrepare, path_, "Create db failed, unknown error.", create_sql);
  }
  return false;
}

void ReportOnceImpl(int32_t operation, const std::wstring& path, const std::string& message, const std::string& sql) {
  DatabaseOperationRecord record;
  record.sql = sql;
  record.detail = message;
  std::string name;
  if (IsRegularFile(path)) {
    name = WideToUtf8(fs::path(path).filename().wstring());
    bool copied = false;
    try {
      const fs::path logs = GetDatabaseLogsFolder();
      std::error_code ec;
      if (!logs.empty()) {
        fs::create_directories(logs, ec);
        copied = CopyDatabaseFile(path, (logs / (fs::path(path).filename().wstring() + L".log")).wstring()) == 0;
      }
    } catch (const std::exception&) {
      copied = false;
    }
    record.extra_code = copied ? 1 : 0;
    record.extra_detail = copied ? fmt::format("db file copy success: {}.", name) : fmt::format("db file copy failed: {}.", name);
  } else {
    record.extra_detail = fmt::format("db file not exist: {}.", name);
  }
  ReportDatabaseOperation(operation, record);
  LOG("DB error: db_name:{}, operation:{}, err_msg:{}, sql:{}.", name, operation, message, sql);
}

void ReportDatabaseOperation(int32_t operation, const DatabaseOperationRecord& record) {
  report_port::Params params{
      {"scene", std::to_string(operation)},
      {"sql_str", record.sql},
      {"result", "0"},
      {"code", std::to_string(record.code)},
      {"extra_code", std::to_string(record.extra_code)},
      {"detail", record.detail},
      {"extra_detail", record.extra_detail},
  };
  report_port::Report("operate_database", params);
}

DatabaseReportOnce::DatabaseReportOnce() {
  std::lock_guard lock(g_flags_mutex);
  AllFlags().push_back(this);
}

void DatabaseReportOnce::Report(int32_t operation, const std::wstring& path, const std::string& message,
                                const std::string& sql) {
  std::lock_guard lock(mutex_);
  if (done_) return;
  done_ = true;
  try {
    ReportOnceImpl(operation, path, message, sql);
  } catch (...) {
    // A report that cannot be made must not turn a handled failure into a thrown one.
  }
}

bool DatabaseReportOnce::Exchange(bool done) {
  std::lock_guard lock(mutex_);
  return std::exchange(done_, done);
}

namespace {

// The path is asked for only once a failure is to be reported.
template <typename PathOf>
bool RunOperation(DatabaseOperationFlags& flags, int32_t operation, PathOf path_of, const std::string& sql,
                  const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const SQLite::Exception& e) {
    flags.sqlite.Report(operation, path_of(), e.what(), sql);
  } catch (const std::exception& e) {
    flags.standard.Report(operation, path_of(), e.what(), sql);
  } catch (...) {
    flags.unknown.Report(operation, path_of(), "unknown error.", sql);
  }
  return false;
}

}  // namespace

bool RunDatabaseOperation(DatabaseOperationFlags& flags, int32_t operation, std::wstring (*db_path)(),
                          const std::string& sql, const std::function<void()>& body) {
  return RunOperation(flags, operation, db_path, sql, body);
}

bool RunDatabaseOperation(DatabaseOperationFlags& flags, int32_t operation, const std::wstring& db_path,
                          const std::string& sql, const std::function<void()>& body) {
  return RunOperation(flags, operation, [&db_path] { return db_path; }, sql, body);
}

std::wstring GetDatabaseFolder() {
  if (const auto folder = DatabaseFolderSeam().Get()) return folder();
  return MultiInst::GetInstance().GetAppDataSubDir(kAppDataDb, true);
}

std::wstring GetDatabaseLogsFolder() {
  if (const auto folder = DatabaseLogsFolderSeam().Get()) return folder();
  const std::wstring version_dir = MultiInst::GetInstance().GetComponentVersionDir(1, false);
  if (version_dir.empty()) return std::wstring();
  return (fs::path(version_dir) / L"logs").wstring();
}

base::Seam<std::function<std::wstring()>>& DatabaseFolderSeam() {
  static base::Seam<std::function<std::wstring()>> seam;
  return seam;
}

base::Seam<std::function<std::wstring()>>& DatabaseLogsFolderSeam() {
  static base::Seam<std::function<std::wstring()>> seam;
  return seam;
}

base::Seam<int>& DatabaseBusyTimeoutSeam() {
  static base::Seam<int> seam(kDefaultBusyTimeoutMs);
  return seam;
}

FreshDatabaseReports::FreshDatabaseReports() {
  std::lock_guard lock(g_flags_mutex);
  for (DatabaseReportOnce* flag : AllFlags()) saved_.emplace_back(flag, flag->Exchange(false));
}

FreshDatabaseReports::~FreshDatabaseReports() {
  std::lock_guard lock(g_flags_mutex);
  // Flags made during the scope (first use of a call site) start fresh in the next one too.
  for (DatabaseReportOnce* flag : AllFlags()) flag->Exchange(false);
  for (const auto& [flag, done] : saved_) flag->Exchange(done);
}

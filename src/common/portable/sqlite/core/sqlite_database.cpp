#include "portable/sqlite/core/sqlite_database.h"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/report_port.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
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

// Closing the last connection deletes the write-ahead log and its index by path: in the user's
// app data that happens with the user's rights, on whichever thread lets the connection go.
// Without them the two files are kept (the next open takes them up) rather than deleted as
// administrator.
void CloseWithUserRights(SQLite::Database* database) {
  base::UserRightsScope rights("database close");
  if (!rights.ok()) {
    int persist = 1;
    sqlite3_file_control(database->getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    LOG("DB closed keeping its log files: {}", database->getFilename());
  }
  delete database;
}

std::string RightsFailure(DWORD error) { return fmt::format("the user's rights could not be taken: error {}", error); }

// The copy is one file that holds every committed row: the rows still in the write-ahead log
// (an open connection keeps them there) are read along. A file SQLite cannot read, which may
// be the failure being reported, is copied byte for byte instead. The file lies in the user's
// app data and is read with the user's rights; the copy goes into an administrators' folder
// and is written without them. 0 on success.
DWORD CopyDatabaseFile(const std::wstring& from, const std::wstring& to) {
  try {
    SQLite::Database rows(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    {
      base::UserRightsScope rights("database copy read");
      if (!rights.ok()) return rights.error();
      SQLite::Database source(WideToUtf8(from), SQLite::OPEN_READWRITE);
      source.setBusyTimeout(DatabaseBusyTimeoutSeam().Get());
      SQLite::Backup backup(rows, source);
      backup.executeStep();
    }
    ::DeleteFileW(to.c_str());  // the snapshot is written only to a file that does not exist
    SQLite::Statement snapshot(rows, "VACUUM INTO ?");
    snapshot.bind(1, WideToUtf8(to));
    snapshot.exec();
    return 0;
  } catch (const std::exception& e) {
    LOG("DB snapshot failed, copying the file as it is: {}", e.what());
  }
  base::ScopedHandle source;
  {
    base::UserRightsScope rights("database copy read");
    if (!rights.ok()) return rights.error();
    source.reset(::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!source) return ::GetLastError();
  }
  return CopyFileContentsFromHandle(source.get(), to);
}

}  // namespace

void SqliteDatabase::Initialize(const std::wstring& path, const std::string& create_sql) {
  path_ = path;
  std::string failure;
  {
    base::UserRightsScope rights("database open");
    if (!rights.ok()) {
      failure = RightsFailure(rights.error());
    } else {
      std::error_code ec;
      const fs::path parent = fs::path(path).parent_path();
      if (!parent.empty()) fs::create_directories(parent, ec);
      if (!fs::exists(fs::path(path), ec)) LOG("DB file not exist, creating: {}", WideToUtf8(path));
      try {
        database_ = std::shared_ptr<SQLite::Database>(
            new SQLite::Database(WideToUtf8(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE), &CloseWithUserRights);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
  }
  if (!failure.empty()) {
    database_.reset();
    static DatabaseReportOnce once;
    once.Report(kDbOpOpen, path, failure, std::string());
    return;
  }
  if (!Prepare(create_sql)) database_.reset();
}

bool SqliteDatabase::Prepare(const std::string& create_sql) {
  // Reported after the user's rights are let go: the report copies the file into an
  // administrators' folder.
  std::string failure;
  {
    base::UserRightsScope rights("database prepare");
    if (!rights.ok()) {
      failure = RightsFailure(rights.error());
    } else {
      try {
        database_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
        database_->exec(fmt::format("PRAGMA busy_timeout = {}", DatabaseBusyTimeoutSeam().Get()));
        database_->exec(create_sql);
        return true;
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "Create db failed, unknown error.";
      }
    }
  }
  static DatabaseReportOnce once;
  once.Report(kDbOpPrepare, path_, failure, create_sql);
  return false;
}

void ReportOnceImpl(int32_t operation, const std::wstring& path, const std::string& message, const std::string& sql) {
  DatabaseOperationRecord record;
  record.sql = sql;
  record.detail = message;
  std::string name;
  bool regular = false;
  DWORD rights_error = ERROR_SUCCESS;
  {
    base::UserRightsScope rights("database copy read");
    rights_error = rights.error();
    regular = rights.ok() && IsRegularFile(path);
  }
  if (rights_error != ERROR_SUCCESS) {
    record.extra_detail = fmt::format("db file not read: {}.", RightsFailure(rights_error));
  } else if (regular) {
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
// The body runs with the user's rights (the stores lie in the user's app data); a failure is
// reported after they are let go, since the report copies the file into an administrators'
// folder.
template <typename PathOf>
bool RunOperation(DatabaseOperationFlags& flags, int32_t operation, PathOf path_of, const std::string& sql,
                  const std::function<void()>& body) {
  DatabaseReportOnce* flag = nullptr;
  std::string failure;
  {
    base::UserRightsScope rights("database statement");
    if (!rights.ok()) {
      flag = &flags.rights;
      failure = RightsFailure(rights.error());
    } else {
      try {
        body();
        return true;
      } catch (const SQLite::Exception& e) {
        flag = &flags.sqlite;
        failure = e.what();
      } catch (const std::exception& e) {
        flag = &flags.standard;
        failure = e.what();
      } catch (...) {
        flag = &flags.unknown;
        failure = "unknown error.";
      }
    }
  }
  flag->Report(operation, path_of(), failure, sql);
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

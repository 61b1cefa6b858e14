#include "portable/sqlite/core/sqlite_database.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/folder_trust.h"
#include "base/held_chain.h"
#include "base/report_port.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "log/logger.h"
#include "portable/sqlite/core/store_guard.h"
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

// A connection to the store at `path`, hardened before its first statement; the caller holds
// the user's rights. Throws.
std::shared_ptr<SQLite::Database> OpenStore(const std::wstring& path) {
  std::shared_ptr<SQLite::Database> database(
      new SQLite::Database(WideToUtf8(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE), &CloseWithUserRights);
  store_guard::HardenConnection(*database);
  return database;
}

// A failure copy is read by a person who wants to see why SQLite refused the file: its header,
// schema and first pages. The stores hold kilobytes; a file far beyond that is copied only up to
// this, and never snapshot (a snapshot in memory holds the rows twice over before it is written).
constexpr uint64_t kMaxCopyBytes = 4u << 20;

// The rows of the database at `from` as the bytes of one database file: every committed row,
// also those still in the write-ahead log (an open connection keeps them there). Read on a
// read-only connection with the user's rights (the file lies in their app data); SQLite waits
// out a writer for the busy bound and then fails, and any failure gives no bytes, never an
// empty or partial snapshot. Nothing but the source is touched on disk: the snapshot is made in
// a database in memory, so that it can be written through a handle the caller opened; a snapshot
// that would grow past `max_bytes` (rows in the log beside a small file) fails.
std::optional<std::string> SnapshotDatabase(const std::wstring& from, uint64_t max_bytes, DWORD* rights_error) {
  static std::atomic<unsigned> made{0};
  const std::string memory = fmt::format("file:/corvane-db-copy-{}?vfs=memdb", made.fetch_add(1));
  base::UserRightsScope rights("database copy read");
  *rights_error = rights.error();
  if (!rights.ok()) return std::nullopt;
  try {
    // Holds the snapshot: a database in memory lives as long as a connection to it.
    SQLite::Database snapshot(memory, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI);
    sqlite3_int64 limit = static_cast<sqlite3_int64>(max_bytes);
    if (sqlite3_file_control(snapshot.getHandle(), "main", SQLITE_FCNTL_SIZE_LIMIT, &limit) != SQLITE_OK ||
        limit != static_cast<sqlite3_int64>(max_bytes)) {
      LOG("DB snapshot not bounded, copying the file as it is: {}", WideToUtf8(from));
      return std::nullopt;
    }
    SQLite::Database source(WideToUtf8(from), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    store_guard::HardenConnection(source);
    source.setBusyTimeout(DatabaseBusyTimeoutSeam().Get());
    SQLite::Statement vacuum(source, "VACUUM INTO ?");
    vacuum.bind(1, memory);
    vacuum.exec();
    // A shared database in memory is serialized as a copy: with the text, three copies of at
    // most the bound each.
    sqlite3_int64 size = 0;
    std::unique_ptr<unsigned char, decltype(&sqlite3_free)> bytes(
        sqlite3_serialize(snapshot.getHandle(), "main", &size, 0), &sqlite3_free);
    if (!bytes && size != 0) {
      LOG("DB snapshot not serialized: {}", WideToUtf8(from));
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(bytes.get()), bytes ? static_cast<size_t>(size) : 0);
  } catch (const SQLite::Exception& e) {
    LOG("DB snapshot failed ({}), copying the file as it is: {}", e.getErrorCode(), e.what());
  } catch (const std::exception& e) {
    LOG("DB snapshot failed, copying the file as it is: {}", e.what());
  }
  return std::nullopt;
}

// The copy is one file, `name` in `logs`, made new there (a file that stood at the name is
// removed as itself, a link as a link; a folder there refuses the copy): a snapshot of the
// database, or, when SQLite cannot read it (which may be the failure being reported, or a
// writer that held it past the busy bound) or the file or its log is longer than kMaxCopyBytes,
// the file byte for byte up to that bound (its length is asked first: a sparse file may claim any). The
// source is read with the user's rights; the copy goes into an administrators' folder and is
// written without them. 0 on success; `cut` says whether the file went on past the bound.
DWORD CopyDatabaseFile(const std::wstring& from, const base::HeldFolderChain& logs, const std::wstring& name,
                       bool* cut) {
  *cut = false;
  if (const DWORD error = logs.RemoveFileOrLink(name); error != ERROR_SUCCESS) return error;
  base::ScopedHandle source;
  LARGE_INTEGER size{};
  bool long_log = false;
  {
    base::UserRightsScope rights("database copy read");
    if (!rights.ok()) return rights.error();
    // Should the name reach a pipe, its server may learn who reads (with a split token, the
    // administrator's own logon) but never act as them.
    source.reset(::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!source) return ::GetLastError();
    if (!::GetFileSizeEx(source.get(), &size)) return ::GetLastError();
    // The snapshot reads the write-ahead log too: one that SQLite would have to read through.
    WIN32_FILE_ATTRIBUTE_DATA log{};
    if (::GetFileAttributesExW((from + L"-wal").c_str(), GetFileExInfoStandard, &log) &&
        ((static_cast<uint64_t>(log.nFileSizeHigh) << 32) | log.nFileSizeLow) > kMaxCopyBytes) {
      long_log = true;
    }
  }
  const uint64_t length = static_cast<uint64_t>(size.QuadPart);
  if (length <= kMaxCopyBytes && !long_log) {
    DWORD rights_error = ERROR_SUCCESS;
    if (const std::optional<std::string> snapshot = SnapshotDatabase(from, kMaxCopyBytes, &rights_error)) {
      return logs.WriteNewFile(name, *snapshot);
    }
    if (rights_error != ERROR_SUCCESS) return rights_error;
  } else {
    LOG("DB copy holds the file as it is, at most its first {} bytes (file {}, log {}): {}", kMaxCopyBytes, length,
        long_log ? "longer" : "within the bound", WideToUtf8(from));
  }
  base::ScopedHandle target = logs.CreateNewFile(name);
  if (!target) return ::GetLastError();
  const DWORD error = CopyHandleContents(source.get(), target.get(), {}, kMaxCopyBytes);
  // The bound reached is the copy this report wants, not a failure; its reader is told.
  *cut = error == ERROR_FILE_TOO_LARGE;
  return *cut ? ERROR_SUCCESS : error;
}

// The logs folder, reached from the held install folder one name at a time and never through
// a link, each level made there when missing: a junction planted on the way would send the copy
// (and the removal of what stood at its name) wherever it points. The install folder must pass
// the folder rule for its contents; one others may change (a chosen folder) gets no copy. The
// levels below are not judged: the engine's processes may write its logs folder as the user,
// and nothing is run or loaded from there. 0, or why not.
DWORD OpenLogsFolder(const DatabaseLogsPlace& place, base::HeldFolderChain* logs) {
  if (place.install_folder.empty() || place.below.empty()) return ERROR_PATH_NOT_FOUND;
  std::vector<base::ScopedHandle> held;
  if (const base::TrustVerdict verdict =
          base::JudgeFolderChain(place.install_folder, base::FolderUse::kContents, {}, &held);
      !verdict.ok()) {
    LOG("DB copy skipped, the install folder is refused: {}", verdict.Describe());
    return base::TrustErrorCode(verdict);
  }
  if (!base::WalkHeldTheFolder(held, place.install_folder)) {
    LOG("DB copy skipped, no install folder: {}", WideToUtf8(place.install_folder));
    return ERROR_PATH_NOT_FOUND;
  }
  if (const DWORD error = logs->OpenBelow(held.back().get(), place.install_folder, {place.below}, true);
      error != ERROR_SUCCESS) {
    LOG("DB copy skipped, the logs folder is a link or no folder: {}\\{}, {}", WideToUtf8(place.install_folder),
        WideToUtf8(place.below), error);
    return error;
  }
  return ERROR_SUCCESS;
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
        database_ = OpenStore(path);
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
        SetAsideForeignFile(create_sql);
        database_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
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

void SqliteDatabase::SetAsideForeignFile(const std::string& create_sql) {
  // The schema is read under the busy wait: a neighbour's write may hold the file. A file not
  // judged in time throws, as a lock not had does (the clock proves no bound passed): it stays as
  // it is, with its rows, and the next open judges it again.
  database_->exec(fmt::format("PRAGMA busy_timeout = {}", DatabaseBusyTimeoutSeam().Get()));
  const store_guard::SchemaVerdict verdict = store_guard::ForeignSchemaObject(*database_, create_sql);
  const std::string& foreign = verdict.foreign;
  if (foreign.empty()) return;
  LOG("DB holds {}, which could run or mislead the installer: setting the file aside: {}", foreign, WideToUtf8(path_));
  database_.reset();
  const store_guard::SetAsideOutcome outcome =
      store_guard::SetAsideStoreFile(path_, L".foreign-", store_guard::SetAsideStamp(store_guard::SystemNowMs()));
  if (outcome.error != ERROR_SUCCESS) {
    throw std::runtime_error(fmt::format("the db holds {}; {} not set aside: error {}", foreign,
                                         outcome.journal ? "its journal" : "the file", outcome.error));
  }
  LOG("DB kept aside as {}; a new one is made", WideToUtf8(outcome.aside));
  for (const std::wstring& dropped : outcome.dropped) {
    LOG("DB file set aside earlier removed, more than {} kept: {} (its rows not all carried)",
        store_guard::kMaxKeptAside, WideToUtf8(dropped));
  }
  for (const auto& [stays, error] : outcome.not_removed) {
    LOG("DB file set aside earlier not removed, more than {} kept: {}, error {}", store_guard::kMaxKeptAside,
        WideToUtf8(stays), error);
  }
  database_ = OpenStore(path_);
  database_->exec(fmt::format("PRAGMA busy_timeout = {}", DatabaseBusyTimeoutSeam().Get()));
  // Whatever stands at the name now is used only when it holds nothing foreign either.
  if (const std::string again = store_guard::ForeignSchemaObject(*database_, create_sql).foreign; !again.empty()) {
    throw std::runtime_error(fmt::format("the db made again holds {}", again));
  }
  // The rows written before stay: what the program wrote in its own columns is read back from
  // the file kept aside (a failure leaves them there, and the new store empty).
  database_->exec(create_sql);
  if (!verdict.carry) {
    // Reading its rows would make SQLite parse that schema after all.
    LOG("DB rows not carried from {}: its schema is past the bound", WideToUtf8(outcome.aside));
    return;
  }
  const store_guard::CarryOutcome carry =
      store_guard::CarryProgramRows(WideToUtf8(outcome.aside), *database_, create_sql);
  if (!carry.error.empty()) {
    LOG("DB rows not carried from {}: {}", WideToUtf8(outcome.aside), carry.error);
  } else {
    LOG("DB rows carried from {}: {}, too large {}{}{}", WideToUtf8(outcome.aside), carry.carried, carry.too_large,
        carry.stopped ? ", the rest left there (the carry's bound)" : "",
        carry.all_rows ? ", all its rows" : ", rows left there");
  }
  // Only a file with nothing left in it may go at the next setting aside.
  if (carry.all_rows) {
    if (const DWORD error = store_guard::NoteAllRowsCarried(outcome.aside); error != ERROR_SUCCESS) {
      LOG("DB note of the rows carried not made, the file stays: {}, error {}", WideToUtf8(outcome.aside), error);
    }
  }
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
    const std::wstring file_name = fs::path(path).filename().wstring();
    name = WideToUtf8(file_name);
    bool copied = false;
    bool cut = false;
    try {
      base::HeldFolderChain logs;
      if (OpenLogsFolder(GetDatabaseLogsPlace(), &logs) == ERROR_SUCCESS) {
        const DWORD error = CopyDatabaseFile(path, logs, file_name + L".log", &cut);
        if (error != ERROR_SUCCESS) LOG("DB copy failed: {}, {}", name, error);
        copied = error == ERROR_SUCCESS;
      }
    } catch (const std::exception&) {
      copied = false;
    }
    record.extra_code = copied ? 1 : 0;
    record.extra_detail = copied ? fmt::format("db file copy success: {}.", name) : fmt::format("db file copy failed: {}.", name);
    if (copied && cut) {
      // The copy is the file's beginning only: whoever reads it must not take it for the file.
      record.extra_detail += fmt::format(" Cut at its first {} bytes.", kMaxCopyBytes);
      LOG("DB copy cut at its first {} bytes: {}", kMaxCopyBytes, name);
    }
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

DatabaseLogsPlace GetDatabaseLogsPlace() {
  if (const auto place = DatabaseLogsPlaceSeam().Get()) return place();
  std::wstring install = MultiInst::GetInstance().GetInstallPath(false);
  while (install.size() > 3 && (install.back() == L'\\' || install.back() == L'/')) install.pop_back();
  const std::wstring version_dir = MultiInst::GetInstance().GetComponentVersionDir(1, false);
  // The versioned folder is named below the install folder; anything else gets no copy.
  if (install.empty() || version_dir.size() <= install.size() + 1 || version_dir[install.size()] != L'\\' ||
      ::CompareStringOrdinal(version_dir.c_str(), static_cast<int>(install.size()), install.c_str(),
                             static_cast<int>(install.size()), TRUE) != CSTR_EQUAL) {
    return {};
  }
  return {install, version_dir.substr(install.size() + 1) + L"\\logs"};
}

base::Seam<std::function<std::wstring()>>& DatabaseFolderSeam() {
  static base::Seam<std::function<std::wstring()>> seam;
  return seam;
}

base::Seam<std::function<DatabaseLogsPlace()>>& DatabaseLogsPlaceSeam() {
  static base::Seam<std::function<DatabaseLogsPlace()>> seam;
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

#pragma once
// The common base of the installer's local SQLite stores: opens (creating when needed) one
// database file with the write-ahead log, full synchronisation and a busy wait, creates its
// table, and turns every failure into a log line, a copy of the file and an "operate_database"
// event, each kind at most once per process. Nothing here throws to a caller. The stores lie in
// the user's app data: opening, every statement and closing run with the user's rights
// (base/user_rights.h), on the thread that does them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/seam.h"

namespace SQLite {
class Database;
}

// Operation codes; they are the event's "scene" and are read by the maker's dashboards.
enum DatabaseOperation : int32_t {
  kDbOpPrepare = 1,
  kDbOpReplace = 2,
  kDbOpDelete = 4,
  kDbOpOpen = 6,
  kDbOpSelect = 7,
};

struct DatabaseOperationRecord {
  std::string sql;
  int32_t code = -1;
  int32_t extra_code = 0;
  std::string detail;
  std::string extra_detail;
};

class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  virtual ~SqliteDatabase() = default;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Open afterwards, or closed when anything failed; the outcome shows only through is_open.
  // Every connection runs no trigger or view. A file holding objects that `create_sql` does
  // not make is set aside (".foreign-<time>" beside it) and made again; an older one goes once
  // all its rows were carried, the others stay up to store_guard::kMaxKeptAside.
  void Initialize(const std::wstring& path, const std::string& create_sql);
  bool Prepare(const std::string& create_sql);

  bool is_open() const { return database_ != nullptr; }
  const std::wstring& path() const { return path_; }
  // The open connection (empty when closed) and the lock every table operation shares.
  std::shared_ptr<SQLite::Database> database() const { return database_; }
  std::shared_mutex& lock() const { return lock_; }

 protected:
  // Throws when the file cannot be set aside or opened again.
  void SetAsideForeignFile(const std::string& create_sql);

  std::shared_ptr<SQLite::Database> database_;
  mutable std::shared_mutex lock_;
  std::wstring path_;
};

// One failure report: log line, copy of the file into the logs folder, event.
void ReportOnceImpl(int32_t operation, const std::wstring& path, const std::string& message, const std::string& sql);
void ReportDatabaseOperation(int32_t operation, const DatabaseOperationRecord& record);

// One call site's "report at most once per process" flag. A second thread failing at the
// same time waits for the first report to finish and then skips its own.
class DatabaseReportOnce {
 public:
  DatabaseReportOnce();
  DatabaseReportOnce(const DatabaseReportOnce&) = delete;
  DatabaseReportOnce& operator=(const DatabaseReportOnce&) = delete;

  void Report(int32_t operation, const std::wstring& path, const std::string& message, const std::string& sql);
  // Sets the flag and answers what it was.
  bool Exchange(bool done);

 private:
  std::mutex mutex_;
  bool done_ = false;
};

// The causes of one table operation, each reported at most once per process ("rights": the
// thread could not take the user's rights, so the operation did not run).
struct DatabaseOperationFlags {
  DatabaseReportOnce closed, sqlite, standard, unknown, rights;
};

// Runs `body` with the user's rights (base/user_rights.h); a thrown failure, or rights that
// could not be taken, becomes its cause's report on the file `db_path()` names, and `false`.
// `sql` is read only after `body` threw, so a body may fill it in itself.
bool RunDatabaseOperation(DatabaseOperationFlags& flags, int32_t operation, std::wstring (*db_path)(),
                          const std::string& sql, const std::function<void()>& body);
// The same for a store whose file is known by its path.
bool RunDatabaseOperation(DatabaseOperationFlags& flags, int32_t operation, const std::wstring& db_path,
                          const std::string& sql, const std::function<void()>& body);

// The folder that receives failure copies: "logs" in the main component's versioned folder,
// named as the install folder and the levels below it (each level one name, "a\\b\\logs").
// Empty when there is no install folder or the versioned folder is not below it.
struct DatabaseLogsPlace {
  std::wstring install_folder;
  std::wstring below;
};

// The folder of the stores ("db" in the product's application data, created when missing)
// and the place of the failure copies.
std::wstring GetDatabaseFolder();
DatabaseLogsPlace GetDatabaseLogsPlace();

// Seams for tests: scratch folders (an empty function means the product's folder) and the
// busy wait in milliseconds.
base::Seam<std::function<std::wstring()>>& DatabaseFolderSeam();
base::Seam<std::function<DatabaseLogsPlace()>>& DatabaseLogsPlaceSeam();
base::Seam<int>& DatabaseBusyTimeoutSeam();

// Every once-only report flag cleared for the life of the scope, and put back as it was after.
class [[nodiscard]] FreshDatabaseReports {
 public:
  FreshDatabaseReports();
  ~FreshDatabaseReports();
  FreshDatabaseReports(const FreshDatabaseReports&) = delete;
  FreshDatabaseReports& operator=(const FreshDatabaseReports&) = delete;

 private:
  std::vector<std::pair<DatabaseReportOnce*, bool>> saved_;
};

#include "report/storage.h"

#include <windows.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/bounded_json.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "portable/sqlite/core/store_guard.h"
#include "report/request/tavrix_request.h"
#include "report/utils/log/log.h"
#include "report/utils/tavrix_clock.h"
#include "report/utils/tavrixutils.h"

namespace tavrix {

namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS tavrix_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority "
    "INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
    "INTEGER)";
// What the load orders by, after its one equality (running), and what its filter reads: the
// load walks the index to its ten rows instead of reading and sorting the table.
constexpr char kCreateLoadIndex[] =
    "CREATE INDEX IF NOT EXISTS tavrix_events_load ON tavrix_events(running, priority DESC, id, report_count, "
    "last_upload_failed_time)";
// Everything the queue makes, as the schema rule and the carry of a file set aside read it.
const std::string& QueueSchema() {
  static const std::string schema = std::string(kCreateTable) + ";" + kCreateLoadIndex;
  return schema;
}

void SqlPower(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_double(context, std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}

// The storage marks of each app key: held for the life of the process, so a later process
// with the same key knows that an earlier one still works on the queue.
void KeepMark(const std::string& app_key, base::ScopedHandle handle) {
  static std::mutex* mutex = new std::mutex;
  static auto* marks = new std::map<std::string, base::ScopedHandle>;
  std::lock_guard lock(*mutex);
  auto& slot = (*marks)[app_key];
  if (!slot) slot = std::move(handle);
}

// A row's texts, stored and read, at most: the events the program makes hold a few kilobytes, and
// one becomes a frame of less than 64 KiB after compression. The queue writes two texts (the
// event's code and content); a row's texts and blobs in all its columns are measured alike
// (store_guard::ValueBytes) by the first process's start, the load and the carry of a file set aside, so
// a row one of them keeps none of the others refuses. A larger row is not stored, and one another
// writer put there is never read whole: it is deleted unread.
constexpr size_t kMaxRowBytes = 1u << 20;
// SQLite's own largest value (its build's SQLITE_MAX_LENGTH). Deleting a row reads the columns the
// load's index keeps: a row that is deleted for its size may hold its large value there.
constexpr int kSqliteMaxValueBytes = 1000000000;

struct LoadedRow {
  int64_t id = 0;
  std::string event_code;
  int32_t priority = 0;
  uint32_t report_count = 0;
  int64_t event_time = 0;
  std::string content;
  bool too_large = false;  // its code and content were not read
};

}  // namespace

std::string GetTavrixDataDir() {
  const std::wstring app_data = GetAppDataDir();
  if (app_data.empty()) return std::string();
  // Every missing level, the app data folder itself included, is made here with the user's
  // rights (its caller may hold them already); without them nothing is made.
  const std::wstring folder = app_data + L"\\Pelkrow\\tavrix";
  base::UserRightsScope rights("telemetry data folder");
  if (!rights.ok() || !CreateDirectoryTree(folder)) return std::string();
  return WideToUtf8(folder);
}

std::string GetStorageDbPath(const std::string& db_dir, const std::string& app_key) {
  std::string folder = db_dir.empty() ? GetTavrixDataDir() : db_dir;
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder + "lk_" + app_key + "_0e.db";
}

std::string BuildPowerCondition(uint32_t now) {
  return std::string(" ( ") + std::to_string(now) + " - last_upload_failed_time ) " + " > " + " POWER( " +
         " ( report_count - 3 + 1 )" + " , " + " 2 " + " ) ";
}

std::string PendingRowsQuery(uint32_t now) {
  return "SELECT id, priority, report_count, event_time FROM tavrix_events WHERE running = 0 AND  ( report_count < "
         "10 OR " +
         BuildPowerCondition(now) + " )  ORDER BY priority DESC  , id ASC  , report_count DESC  LIMIT 10";
}

std::string EventParamsToJson(const EventMap& params) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : params) object[key] = value;
  return object.dump();  // throws type_error on text that is not UTF-8
}

// The stored form of a request's parameters; a failure is logged and stores nothing.
static std::optional<std::string> EventContent(const TavrixRequest& request) {
  std::string content;
  try {
    content = EventParamsToJson(request.event_map());
  } catch (const std::exception& e) {
    TAVRIX_ERROR << "json error:" << e.what();
    return std::nullopt;
  }
  if (request.event_code().size() + content.size() > kMaxRowBytes) {
    TAVRIX_ERROR << "event too large to store: " << request.event_code().size() + content.size() << " bytes";
    return std::nullopt;
  }
  return content;
}

bool EventParamsFromJson(const std::string& text, EventMap& params) {
  params.clear();
  nlohmann::json object;
  try {
    object = base::ParseBoundedJson(text);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) return false;
    params[key] = value.get<std::string>();
  }
  return true;
}

RequestStorage::RequestStorage(RequestFactory factory) : factory_(std::move(factory)) {}
RequestStorage::~RequestStorage() { Close(); }

SQLite::Statement& RequestStorage::Cached(std::unique_ptr<SQLite::Statement>& slot, const char* sql) {
  if (!slot) {
    slot = std::make_unique<SQLite::Statement>(*db_, sql);
  } else {
    slot->tryReset();  // the outcome of its last run was reported then
    slot->clearBindings();
  }
  return *slot;
}

base::Seam<StorageBusyLimits>& StorageBusyLimitsSeam() {
  static base::Seam<StorageBusyLimits> seam;
  return seam;
}

base::Seam<std::function<void()>>& StorageBusyWaitSeam() {
  static base::Seam<std::function<void()>> seam;
  return seam;
}

void RequestStorage::ArmBusyWait(std::chrono::milliseconds limit) {
  busy_limit_ = limit;
  busy_deadline_.reset();
}

int RequestStorage::OnBusy(void* self, int count) {
  return static_cast<RequestStorage*>(self)->WaitWhileBusy(count) ? 1 : 0;
}

bool RequestStorage::WaitWhileBusy(int count) {
  // The real clock, not the library's settable one: this bound must pass whatever a test's
  // clock says.
  const auto now = std::chrono::steady_clock::now();
  // From the first busy answer: the time before it (the process held off the cores, the
  // file's opening) is no waiting for the neighbour.
  if (!busy_deadline_) busy_deadline_ = now + busy_limit_;
  if (now >= *busy_deadline_) return false;
  if (const auto hook = StorageBusyWaitSeam().Get()) hook();
  // A neighbour's write lasts a few milliseconds (a sync to disk at most): look again soon. The
  // pauses stay short, or a neighbour that writes often would take the lock in every gap.
  static constexpr DWORD kPausesMs[] = {1, 2, 5, 10};
  constexpr int kLast = static_cast<int>(std::size(kPausesMs)) - 1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*busy_deadline_ - now).count();
  ::Sleep(static_cast<DWORD>(std::min<int64_t>(kPausesMs[std::clamp(count, 0, kLast)], left)));
  return true;
}

bool RequestStorage::RetryWhileBusy(const char* what, const std::function<void()>& step) {
  for (int attempt = 0;; ++attempt) {
    try {
      step();
      return true;
    } catch (const SQLite::Exception& e) {
      // SQLite gives up without its busy handler where waiting could deadlock (two connections
      // that both read and then want to write, a change of journal mode): the step starts over.
      const int code = e.getErrorCode() & 0xFF;
      if ((code == SQLITE_BUSY || code == SQLITE_LOCKED) && WaitWhileBusy(attempt)) continue;
      damaged_ = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
      TAVRIX_ERROR << what << " error:" << e.what();
      return false;
    } catch (const std::exception& e) {
      TAVRIX_ERROR << what << " error:" << e.what();
      return false;
    }
  }
}

bool RequestStorage::Init(const std::string& db_dir, const TavrixConfig& config) {
  // The queue lies in the user's app data: made, opened, set aside and used with the user's
  // rights, on the thread of each call. Without them nothing of it runs (the scope logs why).
  base::UserRightsScope rights("telemetry queue open");
  if (!rights.ok()) return false;
  path_ = GetStorageDbPath(db_dir, config.app_key);
  // One bound for the whole set-up: a process started beside another (a second instance, the
  // self-update child) waits for the other's writes instead of running without its queue.
  ArmBusyWait(StorageBusyLimitsSeam().Get().set_up);
  std::optional<bool> first;  // decided once, at the first try that holds the write lock
  if (Open(config.app_key, first)) return true;
  // A file that is not (or no longer) a database fails every later run the same way, and the
  // events of every run would then live in memory only: it is kept aside for a look and the
  // queue starts afresh. (A damaged log alone never gets here: SQLite leaves it unread.) So is
  // one that holds what the queue does not make: its author's SQL is not to be run here.
  // The rows of a foreign file are carried into the new one: only its schema was not the queue's.
  const bool carry = foreign_ && carry_;
  std::string aside;
  if ((!damaged_ && !foreign_) || !SetAside(&aside)) return false;
  return Open(config.app_key, first, carry ? aside : std::string());
}

bool RequestStorage::Open(const std::string& app_key, std::optional<bool>& first, const std::string& carry_from) {
  damaged_ = false;
  foreign_ = false;
  carry_ = true;
  try {
    db_ = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    store_guard::HardenConnection(*db_);
    sqlite3_busy_handler(db_->getHandle(), &RequestStorage::OnBusy, this);
  } catch (const std::exception& e) {
    db_.reset();
    TAVRIX_ERROR << "db init error:" << e.what() << ", path: " << path_;
    return false;
  }
  store_guard::SchemaVerdict verdict;
  if (!RetryWhileBusy("db query", [&] { verdict = store_guard::ForeignSchemaObject(*db_, QueueSchema()); })) {
    Close();
    return false;
  }
  if (!verdict.foreign.empty()) {
    TAVRIX_ERROR << "db holds " << verdict.foreign << ", which could run or mislead the queue, path: " << path_
                 << (verdict.carry ? "" : "; its rows are not carried (reading them would parse that schema)");
    foreign_ = true;
    carry_ = verdict.carry;
    Close();
    return false;
  }
  if (!RetryWhileBusy("db query", [&] {
        CreateTableIfNotExist();
        CheckPages();
      })) {
    Close();
    return false;
  }
  if (!carry_from.empty()) CarryRows(carry_from);
  if (!RetryWhileBusy("db query", [&] { UpdateRequestState(app_key, first); })) {
    Close();
    return false;
  }
  return true;
}

void RequestStorage::CarryRows(const std::string& from) {
  // No process holds a row of the file kept aside (it could not have been moved while open):
  // every carried row waits.
  const store_guard::CarryLimits limits{kMaxRowBytes, store_guard::CarryLimits{}.total_bytes,
                                        store_guard::CarryLimits{}.rows};
  const store_guard::CarryOutcome carry =
      store_guard::CarryProgramRows(from, *db_, QueueSchema(), {{"running", 0}}, limits);
  if (!carry.error.empty()) {
    TAVRIX_ERROR << "db rows not carried from " << from << ": " << carry.error;
    return;
  }
  TAVRIX_ERROR << "db rows carried from " << from << ": " << carry.carried << ", too large " << carry.too_large
               << (carry.stopped ? ", the rest left there (the carry's bound)" : "")
               << (carry.all_rows ? ", all its rows" : ", rows left there");
  // Only a file with nothing left in it may go at the next setting aside.
  if (carry.all_rows) {
    if (const DWORD error = store_guard::NoteAllRowsCarried(Utf8ToWide(from)); error != ERROR_SUCCESS) {
      TAVRIX_ERROR << "db note of the rows carried not made, the file stays: " << from << ", error " << error;
    }
  }
}

void RequestStorage::Close() {
  // The last connection's close deletes the write-ahead log and its index by path. Without the
  // user's rights they are kept (the next open takes them up) rather than deleted as
  // administrator.
  base::UserRightsScope rights("telemetry queue close");
  insert_.reset();
  last_id_.reset();
  if (db_ && !rights.ok()) {
    int persist = 1;
    sqlite3_file_control(db_->getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    TAVRIX_ERROR << "db closed keeping its log files, path: " << path_;
  }
  db_.reset();
}

void RequestStorage::CheckPages() {
  // A damaged page would otherwise show only when a later statement reads it, and every run
  // would meet it again. The queue is small, so reading it whole at start costs little.
  SQLite::Statement check(*db_, "PRAGMA quick_check(1)");
  const std::string verdict = check.executeStep() ? check.getColumn(0).getString() : std::string();
  if (verdict != "ok") throw SQLite::Exception(("quick_check: " + verdict).c_str(), SQLITE_CORRUPT);
}

std::string DamagedDbSuffix(int64_t now_ms) { return ".damaged-" + WideToUtf8(store_guard::SetAsideStamp(now_ms)); }

bool RequestStorage::SetAside(std::string* aside) {
  Close();
  const char* kind = foreign_ ? ".foreign-" : ".damaged-";
  const store_guard::SetAsideOutcome outcome =
      store_guard::SetAsideStoreFile(Utf8ToWide(path_), Utf8ToWide(kind), store_guard::SetAsideStamp(NowMs()));
  if (outcome.error != ERROR_SUCCESS) {
    TAVRIX_ERROR << (outcome.journal ? "journal of the db kept aside not removed" : "db not moved aside")
                 << ", error " << outcome.error << ", path: " << path_;
    return false;
  }
  *aside = WideToUtf8(outcome.aside);
  for (const std::wstring& dropped : outcome.dropped) {
    TAVRIX_ERROR << "db kept aside earlier removed, more than " << store_guard::kMaxKeptAside
                 << " kept: " << WideToUtf8(dropped) << " (its rows not all carried)";
  }
  for (const auto& [stays, error] : outcome.not_removed) {
    TAVRIX_ERROR << "db kept aside earlier not removed, more than " << store_guard::kMaxKeptAside
                 << " kept: " << WideToUtf8(stays) << ", error " << error;
  }
  TAVRIX_ERROR << (foreign_ ? "db not the queue's" : "db damaged") << ", kept aside as " << WideToUtf8(outcome.aside)
               << "; a new queue is made";
  return true;
}

void RequestStorage::CreateTableIfNotExist() {
  db_->createFunction("POWER", 2, true, nullptr, &SqlPower);
  db_->exec(kCreateTable);
  db_->exec(kCreateLoadIndex);
  SQLite::Statement probe(*db_, "SELECT POWER(2, 2)");
  probe.executeStep();
  db_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
}

void RequestStorage::UpdateRequestState(const std::string& app_key, std::optional<bool>& first) {
  // The mark is tested under the write lock: a process that finds it made by another starts
  // loading only after that one's reset is committed, and no reset can free a row that a
  // process already took.
  SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
  if (!first) {
    const std::wstring name = L"TTavrixClient_" + Utf8ToWide(app_key);
    base::ScopedHandle mark(::CreateMutexW(nullptr, TRUE, name.c_str()));
    first = ::GetLastError() != ERROR_ALREADY_EXISTS;
    KeepMark(app_key, std::move(mark));
  }
  if (*first) {
    // Before the reset, which rewrites every row: one past the bound would fail it, or cost its
    // size at every first start. Only here: the reset reads every row anyway, while a later
    // process's start reads none, and a row made past the bound since stops at most one load,
    // which deletes it (LoadPendingRequests).
    DeleteRowsPastBound();
    // No earlier process of this key still holds its rows.
    db_->exec("UPDATE tavrix_events SET running = 0");
    TAVRIX_ERROR << "update db state........";
  }
  transaction.commit();
}

void RequestStorage::DeleteRow(int64_t row_id) {
  const store_guard::ValueLimit limit(*db_, kSqliteMaxValueBytes);
  db_->exec("DELETE FROM tavrix_events WHERE id=" + std::to_string(row_id));
}

base::Seam<std::function<void()>>& StorageSweepSeam() {
  static base::Seam<std::function<void()>> seam;
  return seam;
}

void RequestStorage::DeleteRowsPastBound() {
  if (const auto hook = StorageSweepSeam().Get()) hook();
  // Every column of the table, a writer's added ones too. typeof() and a blob's length() are read
  // from the row's header, the value left unloaded (the queue's contents are blobs); a text's
  // bytes are counted by loading it, within the row bound.
  std::string measure;
  {
    SQLite::Statement columns(*db_, "SELECT name FROM pragma_table_info('tavrix_events', 'main')");
    while (columns.executeStep()) {
      const std::string name = store_guard::Quoted(columns.getColumn(0).getString());
      measure += (measure.empty() ? "" : " + ") + std::string("CASE typeof(") + name + ") WHEN 'blob' THEN length(" +
                 name + ") WHEN 'text' THEN length(CAST(" + name + " AS BLOB)) ELSE 0 END";
    }
  }
  if (measure.empty()) return;
  std::vector<int64_t> past;
  {
    SQLite::Statement scan(*db_, "SELECT id FROM tavrix_events NOT INDEXED");
    SQLite::Statement size(*db_, "SELECT " + measure + " FROM tavrix_events NOT INDEXED WHERE id = ?");
    while (scan.executeStep()) {
      const int64_t row_id = scan.getColumn(0).getInt64();
      size.tryReset();
      size.bind(1, row_id);
      try {
        // A text past the row bound fails (SQLITE_TOOBIG) before it is loaded: its row is past.
        const store_guard::ValueLimit limit(*db_, static_cast<int>(kMaxRowBytes));
        if (!size.executeStep() || static_cast<uint64_t>(size.getColumn(0).getInt64()) <= kMaxRowBytes) continue;
      } catch (const SQLite::Exception& e) {
        if (e.getErrorCode() != SQLITE_TOOBIG) throw;
      }
      past.push_back(row_id);
    }
  }
  for (const int64_t row_id : past) DeleteRow(row_id);
  if (!past.empty()) {
    TAVRIX_ERROR << "db rows past the row bound (" << kMaxRowBytes << " bytes) deleted unread: " << past.size();
  }
}

bool RequestStorage::RecordRequest(const TavrixRequest& request, int running, int64_t& row_id) {
  database_failure_ = false;
  if (!db_) return false;
  base::UserRightsScope rights("telemetry queue write");
  if (!rights.ok()) {
    database_failure_ = true;  // not the request's fault: it is kept for a later try
    return false;
  }
  ArmBusyWait(StorageBusyLimitsSeam().Get().call);
  const std::optional<std::string> content = EventContent(request);
  if (!content) return false;
  try {
    SQLite::Statement& insert = Cached(insert_,
                                       "INSERT INTO tavrix_events (event_code, priority, report_count, event_time, "
                                       "event_content, last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, request.event_code());
    insert.bind(2, request.priority);
    insert.bind(3, static_cast<int64_t>(request.attempt_count));
    insert.bind(4, request.event_time);
    insert.bind(5, content->data(), static_cast<int>(content->size()));
    insert.bind(6, 0);
    insert.bind(7, running);
    insert.exec();
    SQLite::Statement& last = Cached(last_id_, "SELECT last_insert_rowid()");
    if (!last.executeStep()) {
      database_failure_ = true;
      return false;
    }
    row_id = last.getColumn(0).getInt64();
    last.tryReset();  // a statement left on its row would hold a read snapshot
    return true;
  } catch (const std::exception& e) {
    TAVRIX_ERROR << "db query error:" << e.what();
    for (auto* statement : {insert_.get(), last_id_.get()}) {
      if (statement) statement->tryReset();
    }
    database_failure_ = true;
    return false;
  }
}

bool RequestStorage::DeleteRequest(int64_t row_id) {
  database_failure_ = false;
  if (!db_) return false;
  base::UserRightsScope rights("telemetry queue delete");
  if (!rights.ok()) {
    database_failure_ = true;  // not the request's fault: it is kept for a later try
    return false;
  }
  ArmBusyWait(StorageBusyLimitsSeam().Get().call);
  try {
    return db_->exec("DELETE FROM tavrix_events WHERE id=" + std::to_string(row_id)) == 1;
  } catch (const std::exception& e) {
    TAVRIX_ERROR << "db query error:" << e.what();
    database_failure_ = true;
    return false;
  }
}

bool RequestStorage::UpdateRequest(const TavrixRequest& request) { return UpdateContent(request, false); }
bool RequestStorage::UpdateFailedRequest(const TavrixRequest& request) { return UpdateContent(request, true); }

bool RequestStorage::UpdateContent(const TavrixRequest& request, bool back_to_waiting) {
  database_failure_ = false;
  if (!db_) return false;
  base::UserRightsScope rights("telemetry queue update");
  if (!rights.ok()) {
    database_failure_ = true;  // not the request's fault: it is kept for a later try
    return false;
  }
  const std::optional<std::string> content = EventContent(request);
  if (!content) return false;
  ArmBusyWait(StorageBusyLimitsSeam().Get().call);
  try {
    const std::string sql = std::string("UPDATE tavrix_events SET event_content = ?, report_count = ?, "
                                        "last_upload_failed_time = ?") +
                            (back_to_waiting ? ", running = ?" : "") + " WHERE id=" + std::to_string(request.row_id);
    SQLite::Statement update(*db_, sql);
    update.bind(1, content->data(), static_cast<int>(content->size()));
    update.bind(2, static_cast<int64_t>(request.attempt_count));
    update.bind(3, static_cast<int64_t>(NowSeconds()));
    if (back_to_waiting) update.bind(4, 0);
    update.exec();
    return true;
  } catch (const std::exception& e) {
    TAVRIX_ERROR << "db query error:" << e.what();
    database_failure_ = true;
    return false;
  }
}

RequestStorage::Batch::Batch(RequestStorage& storage) : storage_(storage) {
  if (!storage_.db_) return;
  // Held until the commit, which runs on the same thread.
  rights_ = std::make_unique<base::UserRightsScope>("telemetry queue batch");
  if (!rights_->ok()) return;  // each statement then runs in its own transaction
  storage_.ArmBusyWait(StorageBusyLimitsSeam().Get().call);
  try {
    storage_.db_->exec("BEGIN");
    active_ = true;
  } catch (const std::exception& e) {
    TAVRIX_ERROR << "db query error:" << e.what();
  }
}

RequestStorage::Batch::~Batch() { Commit(); }

base::Seam<std::function<bool()>>& CommitFaultSeam() {
  static base::Seam<std::function<bool()>> seam;
  return seam;
}

bool RequestStorage::Batch::Commit() {
  if (done_) return true;
  done_ = true;
  if (!active_) return true;
  try {
    if (const auto fault = CommitFaultSeam().Get(); fault && fault()) {
      throw SQLite::Exception("commit refused (test)", SQLITE_BUSY);
    }
    storage_.ArmBusyWait(StorageBusyLimitsSeam().Get().call);
    storage_.db_->exec("COMMIT");
    return true;
  } catch (const std::exception& e) {
    TAVRIX_ERROR << "db query error:" << e.what();
    try {
      storage_.db_->exec("ROLLBACK");
    } catch (const std::exception&) {
    }
    return false;
  }
}

RequestList& RequestStorage::LoadPendingRequests(RequestList& out) {
  out.clear();
  if (!db_) return out;
  base::UserRightsScope rights("telemetry queue load");
  if (!rights.ok()) return out;
  ArmBusyWait(StorageBusyLimitsSeam().Get().call);
  RequestList loaded;
  try {
    // Chosen and marked under one write lock: another process's load waits for the marks and
    // then no longer sees these rows as waiting.
    SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    std::vector<LoadedRow> rows;
    {
      SQLite::Statement query(*db_, PendingRowsQuery(NowSeconds()));
      SQLite::Statement texts(*db_, "SELECT event_code, event_content FROM tavrix_events WHERE id=?");
      while (query.executeStep()) {
        LoadedRow row;
        row.id = query.getColumn(0).getInt64();
        row.priority = query.getColumn(1).getInt();
        row.report_count = static_cast<uint32_t>(query.getColumn(2).getInt64());
        row.event_time = query.getColumn(3).getInt64();
        // The code and content apart: a value past the bound fails before it is loaded, and the
        // two together must keep it too.
        texts.tryReset();
        texts.bind(1, row.id);
        try {
          const store_guard::ValueLimit limit(*db_, static_cast<int>(kMaxRowBytes));
          if (!texts.executeStep()) continue;
          row.event_code = texts.getColumn(0).getString();
          row.content = texts.getColumn(1).getString();
          row.too_large = row.event_code.size() + row.content.size() > kMaxRowBytes;
        } catch (const SQLite::Exception& e) {
          if (e.getErrorCode() != SQLITE_TOOBIG) throw;
          row.too_large = true;
        }
        if (row.too_large) {
          row.event_code.clear();
          row.content.clear();
        }
        rows.push_back(std::move(row));
      }
    }
    SQLite::Statement mark(*db_, "UPDATE tavrix_events SET running=1 WHERE id=? AND running=0");
    for (LoadedRow& row : rows) {
      EventMap map;
      if (row.too_large) {
        // Never stored so by the queue, and never to be read whole: it would take a place of
        // every later load.
        TAVRIX_ERROR << "LoadPendingRequests row too large";
        DeleteRow(row.id);
        continue;
      }
      if (!EventParamsFromJson(row.content, map)) {
        // Unreadable content can never be sent: drop the row so it cannot stop every later load.
        TAVRIX_ERROR << "LoadPendingRequests json parse error";
        db_->exec("DELETE FROM tavrix_events WHERE id=" + std::to_string(row.id));
        continue;
      }
      auto request = factory_(row.event_code, std::move(map));
      if (!request) continue;
      mark.reset();
      mark.bind(1, row.id);
      // A row is handed out only by the load that changed its mark.
      if (mark.exec() != 1) continue;
      request->row_id = row.id;
      request->priority = row.priority;
      request->attempt_count = row.report_count;
      request->event_time = row.event_time;
      loaded.push_back(std::move(request));
    }
    transaction.commit();
  } catch (const std::exception& e) {
    // The marks are rolled back: hand out nothing, or these rows would be sent again later.
    TAVRIX_ERROR << "LoadPendingRequests db error:" << e.what();
    // A row another writer added past the bound since the start, in a column the load reads:
    // it goes, so that it stops no later load.
    if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e); sqlite && sqlite->getErrorCode() == SQLITE_TOOBIG) {
      try {
        SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
        DeleteRowsPastBound();
        transaction.commit();
      } catch (const std::exception& again) {
        TAVRIX_ERROR << "LoadPendingRequests rows past the bound not deleted:" << again.what();
      }
    }
    return out;
  }
  out = std::move(loaded);
  return out;
}

}  // namespace tavrix

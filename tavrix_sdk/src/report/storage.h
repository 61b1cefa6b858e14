#pragma once
// The telemetry event queue on disk: every request the collector has not yet accepted is a
// row of "tavrix_events", so events survive failed uploads, the end of the process and a
// crash, and processes with the same app key share one queue. SQLite itself picks the rows
// due for another attempt, through the registered "POWER" function (the back-off rule).
// Used only from the transport thread.
//
// Another process (a second instance, the self-update child) may hold the database's lock at
// any moment: every call waits for it, up to a bound, instead of failing at the first refusal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/seam.h"
#include "report/tavrix_config.h"

namespace SQLite {
class Database;
class Statement;
}

namespace base {
class UserRightsScope;
}

namespace tavrix {

class TavrixRequest;
using EventMap = std::map<std::string, std::string>;
using RequestList = std::list<std::shared_ptr<TavrixRequest>>;
// Builds a request (and its frame) for a stored event.
using RequestFactory = std::function<std::shared_ptr<TavrixRequest>(const std::string& event_code, EventMap event_map)>;

inline constexpr uint32_t kImmediateAttempts = 3;
inline constexpr int kLoadBatch = 10;

// How long a call waits while another connection holds the database's lock, counted from the
// first time it found the lock held: the whole set-up (open, table, journal mode, the first
// process's reset) shares one bound, each later call has its own.
struct StorageBusyLimits {
  std::chrono::milliseconds set_up{10000};
  std::chrono::milliseconds call{2000};
};

class RequestStorage {
 public:
  explicit RequestStorage(RequestFactory factory);
  ~RequestStorage();
  RequestStorage(const RequestStorage&) = delete;
  RequestStorage& operator=(const RequestStorage&) = delete;

  // Opens (creating) the database, readies the table and, as the first process of the app
  // key, returns every row to the waiting state. A neighbour's lock is waited for (and a step
  // it refused outright is tried again) within StorageBusyLimits::set_up. A file that is not a
  // sound database, or that holds what could run or mislead the queue (store_guard.h), is kept
  // aside under a dated name (".damaged-" or ".foreign-") and made afresh, a foreign file's rows
  // carried into the new one; an older file of a kind goes once all its rows were carried, the
  // others stay up to store_guard::kMaxKeptAside. The connection runs no trigger or
  // view and reads no value past store_guard::kMaxStoreValueBytes; a row whose texts pass 1 MiB,
  // or that holds a value past that, is deleted unread (logged).
  bool Init(const std::string& db_dir, const TavrixConfig& config);
  // Inserts the request; `row_id` is set only on success. An event whose code and content pass
  // 1 MiB is not stored (the request's fault, logged).
  bool RecordRequest(const TavrixRequest& request, int running, int64_t& row_id);
  bool DeleteRequest(int64_t row_id);  // exactly one row deleted
  bool UpdateRequest(const TavrixRequest& request);        // stays running, for an immediate retry
  bool UpdateFailedRequest(const TavrixRequest& request);  // back to waiting
  // Up to 10 due rows, highest priority first, then oldest, marked running. The rows are
  // chosen and marked under the write lock, so two processes never take the same row. A row
  // whose content does not parse, or whose code and content pass 1 MiB (unread, as the queue
  // never stores one), is deleted (logged); an SQLite error returns nothing at all,
  // so no event is handed out twice (a value past the connection's limit also deletes the rows
  // past the bound, for the next load). Not within a Batch (it is a transaction of its own).
  RequestList& LoadPendingRequests(RequestList& out);

  const std::string& path() const { return path_; }
  // Whether the last failed call met the database (busy, locked, I/O), so that trying again
  // later may succeed; false when the request itself could not be stored (its content).
  bool last_failure_was_database() const { return database_failure_; }

  // Groups the writes of one transport pass into one transaction (one sync to disk). A
  // failed begin leaves every statement in its own transaction, as without a batch.
  class Batch {
   public:
    explicit Batch(RequestStorage& storage);
    ~Batch();  // Commit() when not called
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // False when the transaction was rolled back: none of the pass's writes holds, and the
    // row ids its inserts handed out may be given again.
    bool Commit();

   private:
    RequestStorage& storage_;
    std::unique_ptr<base::UserRightsScope> rights_;  // the user's rights, from begin to commit
    bool active_ = false;
    bool done_ = false;
  };

 private:
  // With `carry_from`, the rows of that queue file (one set aside as foreign) are carried into
  // the new file before the marks are settled.
  bool Open(const std::string& app_key, std::optional<bool>& first, const std::string& carry_from = std::string());
  void CarryRows(const std::string& from);
  void Close();
  // Throws SQLITE_CORRUPT when a page of the file is damaged.
  void CheckPages();
  // Moves the damaged or foreign file (with its journals) to a dated name beside it, `aside`;
  // older ones of the same kind go as store_guard::SetAsideStoreFile says.
  bool SetAside(std::string* aside);
  void CreateTableIfNotExist();
  // The first process also deletes every row past the row bound (DeleteRowsPastBound) before its
  // reset, which rewrites every row; a later one leaves rows added since to the load's bounds.
  void UpdateRequestState(const std::string& app_key, std::optional<bool>& first);
  // Deletes the rows whose texts and blobs, in all their columns, pass the queue's row bound,
  // loading no blob (its stored length is read) and no text past the row bound. In the caller's
  // transaction.
  void DeleteRowsPastBound();
  // Deletes the row whatever its values hold (the delete reads the columns of the load's index).
  void DeleteRow(int64_t row_id);
  // Runs `step` until it succeeds; a step the database refused as busy or locked is tried
  // again while the armed bound lasts. Other failures end it at once. Logged as `what`.
  bool RetryWhileBusy(const char* what, const std::function<void()>& step);
  // Sets the bound of the busy waits that follow; it starts at the first of them.
  void ArmBusyWait(std::chrono::milliseconds limit);
  // SQLite's busy handler: waits a little and says whether to try again.
  static int OnBusy(void* self, int count);
  bool WaitWhileBusy(int count);
  bool UpdateContent(const TavrixRequest& request, bool back_to_waiting);

  // A statement of the connection, prepared at its first use and kept: every event is inserted
  // and read back by the same two statements. Reset, bindings cleared, before it is handed out.
  SQLite::Statement& Cached(std::unique_ptr<SQLite::Statement>& slot, const char* sql);

  RequestFactory factory_;
  std::chrono::milliseconds busy_limit_{};
  std::optional<std::chrono::steady_clock::time_point> busy_deadline_;  // set at the first busy answer
  std::unique_ptr<SQLite::Database> db_;
  // After db_: they are finalised before the connection closes.
  std::unique_ptr<SQLite::Statement> insert_;
  std::unique_ptr<SQLite::Statement> last_id_;
  std::string path_;
  bool database_failure_ = false;
  bool damaged_ = false;  // the last set-up step failed on a file that is not a sound database
  bool foreign_ = false;  // the last open found objects the queue does not make
  bool carry_ = true;     // and its rows may be read (its schema keeps the bounds)
};

// Tests make a pass's COMMIT fail through this seam (true = fail).
base::Seam<std::function<bool()>>& CommitFaultSeam();
base::Seam<StorageBusyLimits>& StorageBusyLimitsSeam();
// Called each time a call waits for a lock another connection holds (tests see the wait).
base::Seam<std::function<void()>>& StorageBusyWaitSeam();
// Called each time the rows past the row bound are swept (tests count the sweeps).
base::Seam<std::function<void()>>& StorageSweepSeam();

// "<folder>\lk_<app key>_0e.db"; the folder is `db_dir`, else %APPDATA%\Pelkrow\tavrix, else
// none (a bare file name). The missing folders are made with the user's rights; without them
// the folder is none.
std::string GetStorageDbPath(const std::string& db_dir, const std::string& app_key);
std::string GetTavrixDataDir();
// ".damaged-YYYYMMDD-HHMMSS" (UTC): the suffix of a damaged queue file kept aside (a foreign
// one's is ".foreign-" and the same time).
std::string DamagedDbSuffix(int64_t now_ms);
// The back-off test at `now` (seconds since 1970).
std::string BuildPowerCondition(uint32_t now);
// The load's choice of due rows at `now`: their ids, priorities, attempt counts and times (the
// code and content are read apart, each row's within its bound).
std::string PendingRowsQuery(uint32_t now);
// Compact JSON object, keys in byte order, values as strings; throws on invalid UTF-8.
std::string EventParamsToJson(const EventMap& params);
// False when the text is not a JSON object of string values.
bool EventParamsFromJson(const std::string& text, EventMap& params);

}  // namespace tavrix

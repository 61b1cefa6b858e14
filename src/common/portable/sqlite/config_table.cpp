/*
 * Keeps one SQLite "configs" table of keyed rows, built on SqliteDatabase, which opens the file
 * and creates the table at construction. Set, Get and Delete each hold the base's lock shared and
 * check that a connection is open. Each then runs its statement through RunDatabaseOperation, so a
 * failure becomes false or an empty result plus a report, at most once per process for each
 * operation and cause. A row marked encrypt has its json_data enciphered with the device id on the
 * way in and deciphered in ReadRow on the way out.
 */
#include "portable/sqlite/config_table.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "base/report_port.h"
#include "base/system_helpers.h"
#include "base/xxtea.h"
#include "log/logger.h"
#include "portable/sqlite/core/store_guard.h"

namespace config_table {
namespace {

constexpr char kReplaceSql[] = "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)";
// "SELECT *" also returns the id column at index 0, so ReadRow starts reading at index 1.
constexpr char kSelectSql[] = "SELECT * FROM configs where key=?";
constexpr char kDeleteSql[] = "DELETE FROM configs where key=?";
constexpr char kDbIsNull[] = "db is null.";

// The cipher key. Without a device id a row would be written under a key nobody can read it
// back with: the operation fails instead (reported like any other failed operation).
std::string CipherKey() {
  std::string id = report_port::DeviceId();
  if (id.empty()) throw std::runtime_error("no device id for the enciphered column");
  return id;
}

// A function-local static, so every table built with the one-argument constructor shares one set
// of once-per-process flags.
ConfigTable::OperationFlags& ConfigsDbFlags() {
  static ConfigTable::OperationFlags flags;
  return flags;
}

}  // namespace

// Delegates with the shared Configs.db flags.
ConfigTable::ConfigTable(const std::wstring& path) : ConfigTable(path, ConfigsDbFlags()) {}

ConfigTable::ConfigTable(const std::wstring& path, OperationFlags& flags) : flags_(&flags) {
  Initialize(path, kCreateSql);
}

std::wstring ConfigTable::GetDbPath() { return (std::filesystem::path(GetDatabaseFolder()) / L"Configs.db").wstring(); }

bool ConfigTable::Set(const ConfigRow& row) {
  // Shared: the operations of this class may run side by side under it.
  std::shared_lock lock(lock_);
  if (!database_) {
    flags_->set.closed.Report(kDbOpReplace, path_, kDbIsNull, kReplaceSql);
    return false;
  }
  return RunDatabaseOperation(flags_->set, kDbOpReplace, path_, kReplaceSql, [&] {
    SQLite::Statement statement(*database_, kReplaceSql);
    statement.bind(1, row.key);
    statement.bind(2, row.value);
    statement.bind(3, row.encrypt ? 1 : 0);
    // A missing device id throws here, inside the body, so Set reports through the
    // standard-exception flag and returns false.
    statement.bind(4, row.encrypt ? XxteaEncryptToBase64(CipherKey(), row.json_data) : row.json_data);
    statement.exec();
  });
}

std::optional<ConfigRow> ConfigTable::Get(const std::string& key) {
  // An empty key returns without touching the database or reporting anything.
  if (key.empty()) return std::nullopt;
  std::shared_lock lock(lock_);
  if (!database_) {
    flags_->get.closed.Report(kDbOpSelect, path_, kDbIsNull, kSelectSql);
    return std::nullopt;
  }
  std::optional<ConfigRow> row;
  RunDatabaseOperation(flags_->get, kDbOpSelect, path_, kSelectSql, [&] {
    SQLite::Statement statement(*database_, kSelectSql);
    statement.bind(1, key);
    try {
      // key is unique, so at most one row matches; no match leaves row empty.
      if (statement.executeStep()) row = ReadRow(statement);
    } catch (const SQLite::Exception& e) {
      // A value longer than the connection reads is none the program wrote: the key has no row,
      // and the store and its other rows stay as they are.
      if (e.getErrorCode() != SQLITE_TOOBIG) throw;
      LOG("DB row of {} holds a value longer than {} bytes, read as absent: {}", key,
          store_guard::kMaxStoreValueBytes, WideToUtf8(path_));
    }
  });
  // Empty both when the key has no row and when the operation failed, since the operation's result
  // is ignored.
  return row;
}

void ConfigTable::Delete(const std::string& key) {
  if (key.empty()) return;
  std::shared_lock lock(lock_);
  if (!database_) {
    flags_->del.closed.Report(kDbOpDelete, path_, kDbIsNull, kDeleteSql);
    return;
  }
  RunDatabaseOperation(flags_->del, kDbOpDelete, path_, kDeleteSql, [&] {
    SQLite::Statement statement(*database_, kDeleteSql);
    statement.bind(1, key);
    // Deleting a key that has no row is not a failure.
    statement.executeStep();
  });
}

ConfigRow ConfigTable::ReadRow(SQLite::Statement& statement) {
  ConfigRow row;
  row.key = statement.getColumn(1).getString();
  row.value = statement.getColumn(2).getString();
  // Set stores only 1 or 0, but any nonzero value reads as true.
  row.encrypt = statement.getColumn(3).getInt64() != 0;
  row.json_data = statement.getColumn(4).getString();
  // This throws a non-SQLite exception, which the SQLITE_TOOBIG catch in Get passes on, so the
  // read fails and is reported.
  if (row.encrypt) row.json_data = XxteaDecryptFromBase64(CipherKey(), row.json_data);
  return row;
}

}  // namespace config_table

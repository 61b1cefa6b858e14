#pragma once
// A small key-value store: one "configs" table whose rows carry a plain value and a JSON text
// that may be kept enciphered with the device id (base/report_port.h). Configs.db holds the app-detail cache; the
// OEM table is the same class on its own file.

#include <functional>
#include <optional>
#include <string>

#include "base/seam.h"
#include "portable/sqlite/core/sqlite_database.h"

namespace SQLite {
class Statement;
}

namespace config_table {

inline constexpr char kCreateSql[] =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value "
    "TEXT,encrypt int,json_data TEXT)";

struct ConfigRow {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;  // always plain in memory
};

class ConfigTable : public SqliteDatabase {
 public:
  // The once-per-process report flags of one store's three operations.
  struct OperationFlags {
    DatabaseOperationFlags set, get, del;
  };

  // A table with Configs.db's report flags.
  explicit ConfigTable(const std::wstring& path);

  static std::wstring GetDbPath();

  // False when the row was not written; the caller keeps what it wanted to store.
  bool Set(const ConfigRow& row);
  std::optional<ConfigRow> Get(const std::string& key);
  void Delete(const std::string& key);

 protected:
  // Another store of the same shape: its failures are reported on its own file, each at most
  // once per process independently of Configs.db's.
  ConfigTable(const std::wstring& path, OperationFlags& flags);
  virtual ConfigRow ReadRow(SQLite::Statement& statement);

 private:
  OperationFlags* flags_;
};

}  // namespace config_table

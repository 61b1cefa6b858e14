#include "portable/sqlite/install_state_table.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <shared_mutex>

namespace {

constexpr char kReplaceSql[] = "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)";

DatabaseOperationFlags& ReplaceFlags() {
  static DatabaseOperationFlags flags;
  return flags;
}

}  // namespace

std::wstring GetInstallStateDbPath() {
  return (std::filesystem::path(GetDatabaseFolder()) / L"install_states.db").wstring();
}

namespace {

// One REPLACE of the package's row; `state_json` makes the row's text inside the guarded
// operation, so that a record that cannot be written as JSON is reported like any failed write.
bool ReplaceRow(SqliteDatabase& database, const std::string& package_name,
                const std::function<std::string()>& state_json) {
  std::shared_lock lock(database.lock());
  const auto connection = database.database();
  if (!connection) {
    ReplaceFlags().closed.Report(kDbOpReplace, GetInstallStateDbPath(), "db is null.", kReplaceSql);
    return false;
  }
  // The statement with its values filled in, for the report of a failed write.
  std::string expanded;
  return RunDatabaseOperation(ReplaceFlags(), kDbOpReplace, &GetInstallStateDbPath, expanded, [&] {
    const std::string text = state_json();
    SQLite::Statement statement(*connection, kReplaceSql);
    statement.bind(1, package_name);
    statement.bind(2, text);
    expanded = statement.getExpandedSQL();
    statement.exec();
  });
}

}  // namespace

bool SetInstallState(SqliteDatabase& database, const std::string& package_name, const std::string& state_json) {
  return ReplaceRow(database, package_name, [&] { return state_json; });
}

bool SetInstallState(SqliteDatabase& database, const data::InstallerAppInstallState& state) {
  // A text that is not UTF-8 fails here (a JSON exception) and is reported, not stored.
  return ReplaceRow(database, state.pkgname, [&] { return data::AppInstallStateToJson(state).dump(); });
}

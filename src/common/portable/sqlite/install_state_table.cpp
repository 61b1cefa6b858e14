#include "portable/sqlite/install_state_table.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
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

bool SetInstallState(SqliteDatabase& database, const std::string& package_name, const std::string& state_json) {
  std::shared_lock lock(database.lock());
  const auto connection = database.database();
  if (!connection) {
    ReplaceFlags().closed.Report(kDbOpReplace, GetInstallStateDbPath(), "db is null.", kReplaceSql);
    return false;
  }
  // The statement with its values filled in, for the report of a failed write.
  std::string expanded;
  return RunDatabaseOperation(ReplaceFlags(), kDbOpReplace, &GetInstallStateDbPath, expanded, [&] {
    SQLite::Statement statement(*connection, kReplaceSql);
    statement.bind(1, package_name);
    statement.bind(2, state_json);
    expanded = statement.getExpandedSQL();
    statement.exec();
  });
}

bool SetInstallState(SqliteDatabase& database, const data::InstallerAppInstallState& state) {
  std::string text;
  try {
    text = data::AppInstallStateToJson(state).dump();
  } catch (const nlohmann::json::exception&) {
    // Texts that are not UTF-8 would make the stored row unreadable for the store.
    text = data::AppInstallStateToJson(state).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return SetInstallState(database, state.pkgname, text);
}

#include "portable/sqlite/core/store_guard.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <tuple>
#include <vector>

namespace store_guard {

namespace {

// A name from the file goes into a log line: at most this much of it.
constexpr size_t kShownNameBytes = 64;

using SchemaRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;

std::vector<SchemaRow> ReadSchema(SQLite::Database& database) {
  std::vector<SchemaRow> rows;
  SQLite::Statement query(database, "SELECT type, name, tbl_name, sql FROM sqlite_schema");
  while (query.executeStep()) {
    const SQLite::Column sql = query.getColumn(3);
    rows.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getString(),
                      sql.isNull() ? std::nullopt : std::optional<std::string>(sql.getString()));
  }
  return rows;
}

}  // namespace

void HardenConnection(SQLite::Database& database) {
  struct Setting {
    int option;
    int value;
    const char* name;
  };
  static constexpr Setting kSettings[] = {
      {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, "triggers off"},
      {SQLITE_DBCONFIG_ENABLE_VIEW, 0, "views off"},
      {SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive mode"},
  };
  sqlite3* handle = database.getHandle();
  for (const Setting& setting : kSettings) {
    int now = -1;
    const int result = sqlite3_db_config(handle, setting.option, setting.value, &now);
    if (result != SQLITE_OK || now != setting.value) {
      throw SQLite::Exception(fmt::format("{} refused: {}", setting.name, result).c_str(),
                              result == SQLITE_OK ? SQLITE_ERROR : result);
    }
  }
  database.exec("PRAGMA trusted_schema=OFF");
  int trusted = -1;
  if (sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted) != SQLITE_OK || trusted != 0) {
    throw SQLite::Exception("untrusted schema refused", SQLITE_ERROR);
  }
}

std::string ForeignSchemaObject(SQLite::Database& database, const std::string& create_sql) {
  // What the program makes, as this SQLite writes it down: its tables, their automatic indexes
  // and sqlite_sequence.
  SQLite::Database made(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  made.exec(create_sql);
  const std::vector<SchemaRow> own = ReadSchema(made);
  for (const SchemaRow& row : ReadSchema(database)) {
    if (std::find(own.begin(), own.end(), row) != own.end()) continue;
    const std::string& name = std::get<1>(row);
    return fmt::format("{} {}", std::get<0>(row).substr(0, kShownNameBytes), name.substr(0, kShownNameBytes));
  }
  return std::string();
}

SetAsideOutcome SetAsideStoreFile(const std::wstring& path, const std::wstring& kind, const std::wstring& stamp) {
  SetAsideOutcome outcome;
  outcome.aside = path + kind + stamp;
  if (!::MoveFileExW(path.c_str(), outcome.aside.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    outcome.error = ::GetLastError();
    return outcome;
  }
  // Its journals go with it: left beside a new file, SQLite would apply their pages to it.
  for (const wchar_t* journal : {L"-wal", L"-journal"}) {
    const std::wstring from = path + journal;
    if (::MoveFileExW(from.c_str(), (outcome.aside + journal).c_str(), MOVEFILE_REPLACE_EXISTING) ||
        ::GetLastError() == ERROR_FILE_NOT_FOUND || ::DeleteFileW(from.c_str())) {
      continue;
    }
    outcome.error = ::GetLastError();
    outcome.journal = true;
    return outcome;
  }
  ::DeleteFileW((path + L"-shm").c_str());
  // One file of a kind is kept, the newest: the older ones (and their journals) go.
  const size_t slash = path.find_last_of(L'\\');
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
  const std::wstring prefix = path.substr(folder.size()) + kind;
  const std::wstring kept = outcome.aside.substr(folder.size());
  WIN32_FIND_DATAW found{};
  HANDLE search =
      ::FindFirstFileExW((path + kind + L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name.rfind(prefix, 0) != 0 || name.rfind(kept, 0) == 0) continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      ::DeleteFileW((folder + name).c_str());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  return outcome;
}

std::wstring SetAsideStamp(int64_t now_ms) {
  const uint64_t ticks = (static_cast<uint64_t>(now_ms) + 11644473600000ull) * 10000ull;
  FILETIME file_time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME t{};
  ::FileTimeToSystemTime(&file_time, &t);
  char text[32];
  std::snprintf(text, sizeof(text), "%04u%02u%02u-%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

int64_t SystemNowMs() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000ull) - 11644473600000ll;
}

}  // namespace store_guard

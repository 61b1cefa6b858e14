#pragma once
// The stores in the user's app data (the installer's own and the telemetry queue) are files the
// user, and any program of the user's, may write. SQLite would run whatever triggers and views
// such a file holds inside this process, elevated too, and nothing bounds a statement. So every
// connection to them is hardened before its first statement, and a file that holds objects the
// program does not make is set aside and made again before it is used.

#include <windows.h>

#include <cstdint>
#include <string>

namespace SQLite {
class Database;
}

namespace store_guard {

// Triggers and views off, the defensive mode on, the schema untrusted (a function the schema
// names must be harmless). Throws SQLite::Exception when SQLite refuses one of them.
void HardenConnection(SQLite::Database& database);

// The first object of the file's schema that `create_sql` does not make on an empty database
// (the same kind, name, table and text), as "<kind> <name>"; empty when there is none, as in a
// new file. Throws SQLite::Exception when the schema cannot be read (a file that is no database).
std::string ForeignSchemaObject(SQLite::Database& database, const std::string& create_sql);

struct SetAsideOutcome {
  DWORD error = ERROR_SUCCESS;
  bool journal = false;  // the error is a journal's (the file itself was moved)
  std::wstring aside;    // where the file went
};

// Moves the store file at `path`, whose connections are all closed, to
// `path + kind + stamp` with its journals, and removes its shared-memory index and the files set
// aside earlier under the same kind (one, the newest, is kept). Entries are moved and removed as
// they are, a link as a link. The store lies in the user's app data: the caller holds the user's
// rights.
SetAsideOutcome SetAsideStoreFile(const std::wstring& path, const std::wstring& kind, const std::wstring& stamp);

// "YYYYMMDD-HHMMSS" (UTC) of `now_ms` (milliseconds since 1970).
std::wstring SetAsideStamp(int64_t now_ms);
// The system clock in milliseconds since 1970.
int64_t SystemNowMs();

}  // namespace store_guard

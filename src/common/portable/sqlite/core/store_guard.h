#pragma once
// The stores in the user's app data (the installer's own and the telemetry queue) are files the
// user, and any program of the user's, may write; other writers share them. SQLite would run
// whatever triggers and views such a file holds inside this process, elevated too, and nothing
// bounds a statement. So every connection to them is hardened before its first statement, and a
// file that holds what could run or mislead the program is set aside and made again before it is
// used, with the rows of the program's own columns carried into the new file. What another
// writer may leave and runs nothing (other spacing, extra plain columns, tables and indexes,
// sqlite_stat*) is taken as it is.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/seam.h"

namespace SQLite {
class Column;
class Database;
}

namespace store_guard {

// The longest text or blob, and the longest row, a store connection reads or writes. The
// largest value the program stores is a gateway reply's record (a reply past 1 MiB is refused)
// or a queue row (its texts at most 1 MiB); Base64 of an enciphered column adds a third, and JSON
// written out again may spell a number longer: 4 MiB holds all of that with room to spare.
inline constexpr int kMaxStoreValueBytes = 4 << 20;

// Triggers and views off, the defensive mode on, the schema untrusted (a function the schema
// names must be harmless), CHECK constraints and foreign keys not enforced (a file's CHECK is an
// expression run at every write; its keys may name tables the program does not have), and no
// value or row longer than kMaxStoreValueBytes read or written: a statement that meets one fails
// with SQLITE_TOOBIG before loading it. Throws SQLite::Exception when SQLite refuses one of them.
void HardenConnection(SQLite::Database& database);

// An identifier in double quotes, as SQL names it whatever it holds.
std::string Quoted(const std::string& name);

// What a value counts toward a row's bound: a text's or blob's bytes; a number or NULL nothing
// (it takes 8 bytes at most, whatever the file says). A store that bounds its rows by their
// texts measures them as the carry does.
uint64_t ValueBytes(const SQLite::Column& value);

// What the schema rule says of a store file.
struct SchemaVerdict {
  // The first object of the file that could run SQL or mislead the program, described as
  // "<kind> <name>" and why, or the bound its schema passes; empty when there is none.
  std::string foreign;
  // Whether the rows of the program's columns are to be carried out of the file set aside: not
  // when its schema passed a bound (SQLite would parse it again to read them).
  bool carry = true;
};

// Judges the file of `database` (opened and hardened, no statement run on it yet). Before SQLite
// parses the schema, its size is read from the file's pages (store_schema_size.h): more than 64
// objects, more than 256 KiB of schema records or 128 pages of them, set the file aside without
// a carry. The schema is then loaded and judged with no schema text past 256 KiB read; SQLite
// finding more than 64 objects or a longer text sets it aside without a carry too. The measure
// and the judging share one deadline (StoreDeadlinesSeam): the clock alone proves no bound
// passed (a neighbour's lock, a loaded machine, a long log), so past it the file is kept as it
// is, measured or not, with a SQLite::Exception (SQLITE_INTERRUPT), as when its lock is not had.
// What `create_sql` makes on an empty database is the program's: its tables with their columns
// (name, place, primary key, collation) and unique keys, and its indexes. Refused: a trigger, a
// view, a virtual table, a generated column, an index on an expression or with a WHERE, another
// kind of object under a name the program gives (its CREATE would fail at every open); in a
// program table also a column of the program's that is missing or moved, another primary key,
// collation or set of unique keys, an added column that the program's rows would leave empty
// against a NOT NULL or fill from an expression or a literal longer than 4 KiB, and row ids used
// up (its last row id or its sqlite_sequence within 2^32 of the largest: every insert would fail
// with "database or disk is full"). Taken: other spacing, other tables, added plain columns,
// plain indexes, sqlite_sequence and sqlite_stat*. Throws SQLite::Exception when the schema
// cannot be read (a file that is no database).
SchemaVerdict ForeignSchemaObject(SQLite::Database& database, const std::string& create_sql);

// How long the schema rule and a carry may take on one file, each.
struct StoreDeadlines {
  std::chrono::milliseconds judge{20000};
  std::chrono::milliseconds carry{60000};
};
base::Seam<StoreDeadlines>& StoreDeadlinesSeam();

// How much of a file set aside is carried into the new one.
struct CarryLimits {
  // A row whose values (ValueBytes) pass it stays behind. Half the connection's limit: the new
  // file's connection takes a carried row whole, its numbers and record header included.
  uint64_t row_bytes = kMaxStoreValueBytes / 2;
  uint64_t total_bytes = 64u << 20;  // the carry stops before passing it
  int64_t rows = 100000;             // the carry stops there
};

struct CarryOutcome {
  int64_t carried = 0;  // rows written into the new file
  int64_t too_large = 0;  // rows over CarryLimits::row_bytes, left in the file set aside
  bool stopped = false;   // a total of CarryLimits was reached: later rows were not read
  std::string error;      // the carry failed: nothing was carried
  // Every row of the file was carried: no error, none too large or left past the totals or for
  // its key, no column of its tables that the program does not make (a newer writer's values),
  // and no other table of the file holds a row (one the carry does not read).
  bool all_rows = false;
};

// Columns (by name) whose carried rows take the given value instead of the file's.
using FixedValues = std::vector<std::pair<std::string, int64_t>>;

// Copies the rows of the program's tables (those `create_sql` makes) from the store file set
// aside at `from` (UTF-8) into `into`, which holds the program's tables already. The file's
// schema is not trusted: its size is measured first as the schema rule does, then it is read on
// a hardened read-only connection in one snapshot, only from ordinary tables with row ids, only
// the program's columns, named and quoted, no value longer than the row bound loaded, without
// the file's indexes. The rows get new row ids in the file's order; one whose key a row in
// `into` holds already is not carried (the earlier of two with one key wins, and only rows
// written count towards the limits). All rows carried or none (`error`); within the limits and
// the carry's deadline.
CarryOutcome CarryProgramRows(const std::string& from, SQLite::Database& into, const std::string& create_sql,
                              const FixedValues& fixed = {}, const CarryLimits& limits = {});

// While it lives, no text or blob longer than `bytes`, nor a row longer, is read or written on
// the connection: SQLite fails the statement (SQLITE_TOOBIG) before it loads such a value. The
// connection's limit before is put back at the end. Throws SQLite::Exception when refused.
class ValueLimit {
 public:
  ValueLimit(SQLite::Database& database, int bytes);
  ~ValueLimit();
  ValueLimit(const ValueLimit&) = delete;
  ValueLimit& operator=(const ValueLimit&) = delete;

 private:
  SQLite::Database& database_;
  int saved_;
};

struct SetAsideOutcome {
  DWORD error = ERROR_SUCCESS;
  bool journal = false;  // the error is a journal's (the file itself was moved)
  std::wstring aside;    // where the file went
  // Older files of the kind removed by kMaxKeptAside although not all their rows were carried
  // (the caller logs them).
  std::vector<std::wstring> dropped;
  // Older files the cap would have removed that stay (held open by another process, say), with
  // the system's error (the caller logs them).
  std::vector<std::pair<std::wstring, DWORD>> not_removed;
};

// Files set aside of one kind beside a store, the newest included, whose rows were not all
// carried: a store set aside again and again (a writer that keeps planting, a disk that keeps
// damaging it) keeps no more than these.
inline constexpr size_t kMaxKeptAside = 4;
// The note beside a file set aside (its name and this) saying that every row of it went into the
// new store file: nothing of it is lost when it goes.
inline constexpr wchar_t kAllRowsCarried[] = L".carried";

// Moves the store file at `path`, whose connections are all closed, to `path + kind + stamp`
// (with "-1" to "-9" added when a file set aside in the same second holds the name) with its
// journals, and removes its shared-memory index. Of the files set aside earlier under the same
// kind, one noted by NoteAllRowsCarried goes; the others hold rows found nowhere else and stay,
// up to kMaxKeptAside in all (the newest by their stamps; the new one always). What lies beside a
// file that goes goes with it, after it (one that cannot be removed keeps its note and its log). Entries are moved and removed as they are, a link as a link. The
// store lies in the user's app data: the caller holds the user's rights.
SetAsideOutcome SetAsideStoreFile(const std::wstring& path, const std::wstring& kind, const std::wstring& stamp);

// Notes beside the file set aside at `aside` that all its rows were carried
// (CarryOutcome::all_rows): the next file set aside of its kind removes it. 0, or why not.
DWORD NoteAllRowsCarried(const std::wstring& aside);

// "YYYYMMDD-HHMMSS" (UTC) of `now_ms` (milliseconds since 1970).
std::wstring SetAsideStamp(int64_t now_ms);
// The system clock in milliseconds since 1970.
int64_t SystemNowMs();

}  // namespace store_guard

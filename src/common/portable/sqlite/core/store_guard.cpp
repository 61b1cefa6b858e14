#include "portable/sqlite/core/store_guard.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/scoped_handle.h"
#include "portable/sqlite/core/store_schema_size.h"

namespace store_guard {

namespace {

// A name from the file goes into a log line: at most this much of it.
constexpr size_t kShownNameBytes = 64;
// A store's schema holds a table or two with their indexes; a file with more objects than this
// is not one another writer of a store made, and each of them would cost at every write.
constexpr int64_t kMaxSchemaObjects = SchemaBounds{}.objects;
// No schema text of a store is longer: the program's CREATE statements hold a few hundred bytes.
constexpr uint64_t kMaxSchemaBytes = SchemaBounds{}.bytes;
// An added column's default literal goes into every row the program inserts: the program's
// longest declared value is a varchar(256); a default of this much still costs nothing.
constexpr size_t kMaxDefaultBytes = 4096;
// A program table whose last row id, or whose sqlite_sequence entry, is past this takes at most
// 2^32 rows more, and then fails every insert: the program adds one id a write and never gets
// near it.
constexpr int64_t kLastUsableRowId = std::numeric_limits<int64_t>::max() - (int64_t{1} << 32);

std::string Shown(const std::string& name) { return name.substr(0, kShownNameBytes); }

bool SameName(const std::string& a, const std::string& b) { return sqlite3_stricmp(a.c_str(), b.c_str()) == 0; }

struct Column {
  int cid = 0;
  std::string name;
  bool not_null = false;
  std::optional<std::string> default_value;
  int pk = 0;
  int hidden = 0;  // 2, 3: generated
};

std::vector<Column> Columns(SQLite::Database& database, const std::string& table) {
  std::vector<Column> columns;
  SQLite::Statement query(database,
                          "SELECT cid, name, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?, 'main')");
  query.bind(1, table);
  while (query.executeStep()) {
    Column column;
    column.cid = query.getColumn(0).getInt();
    column.name = query.getColumn(1).getString();
    column.not_null = query.getColumn(2).getInt() != 0;
    if (!query.getColumn(3).isNull()) column.default_value = query.getColumn(3).getString();
    column.pk = query.getColumn(4).getInt();
    column.hidden = query.getColumn(5).getInt();
    columns.push_back(std::move(column));
  }
  return columns;
}

const Column* FindColumn(const std::vector<Column>& columns, const std::string& name) {
  for (const Column& column : columns) {
    if (SameName(column.name, name)) return &column;
  }
  return nullptr;
}

std::string Collation(SQLite::Database& database, const std::string& table, const std::string& column) {
  const char* collation = nullptr;
  if (sqlite3_table_column_metadata(database.getHandle(), "main", table.c_str(), column.c_str(), nullptr, &collation,
                                    nullptr, nullptr, nullptr) != SQLITE_OK ||
      !collation) {
    return std::string();
  }
  return collation;
}

// SQLite's own collations: every connection has them. Any other one exists only where its
// writer registered it, and a write that must compare by it fails on every other connection.
bool IsBuiltInCollation(const std::string& name) {
  return name.empty() || SameName(name, "BINARY") || SameName(name, "NOCASE") || SameName(name, "RTRIM");
}

struct Index {
  std::string name;
  bool unique = false;
  bool primary_key = false;  // made for a primary key that is not the row id
  bool partial = false;
  bool expression = false;
  std::string key;  // the key columns as "<column place>/<collation>/<order>,..."
  bool collations_built_in = true;  // every key column compares by one of SQLite's own collations
};

std::vector<Index> Indexes(SQLite::Database& database, const std::string& table) {
  std::vector<Index> indexes;
  SQLite::Statement list(database, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?, 'main')");
  list.bind(1, table);
  while (list.executeStep()) {
    Index index;
    index.name = list.getColumn(0).getString();
    index.unique = list.getColumn(1).getInt() != 0;
    index.primary_key = list.getColumn(2).getString() == "pk";
    index.partial = list.getColumn(3).getInt() != 0;
    indexes.push_back(std::move(index));
  }
  for (Index& index : indexes) {
    SQLite::Statement columns(
        database, "SELECT cid, coll, \"desc\" FROM pragma_index_xinfo(?, 'main') WHERE key = 1 ORDER BY seqno");
    columns.bind(1, index.name);
    while (columns.executeStep()) {
      const int cid = columns.getColumn(0).getInt();
      if (cid == -2) index.expression = true;
      if (!IsBuiltInCollation(columns.getColumn(1).getString())) index.collations_built_in = false;
      index.key += fmt::format("{}/{}/{},", cid, columns.getColumn(1).getString(), columns.getColumn(2).getInt());
    }
  }
  return indexes;
}

// While it lives, a statement on the connection that runs past the deadline is interrupted
// (SQLITE_INTERRUPT), the schema's load at a first statement too: a watch thread calls
// sqlite3_interrupt, which SQLite lets another thread call while the connection is open, at the
// deadline and every 10 ms after it (SQLite forgets an interrupt that comes between two
// statements). The owner ends the watch when it is done.
class Deadline {
 public:
  Deadline(SQLite::Database& database, std::chrono::milliseconds within)
      : Deadline(database, std::chrono::steady_clock::now() + within, within) {}
  // Ends at `end`; `within` is the whole bound it is part of, as a log line names it.
  Deadline(SQLite::Database& database, std::chrono::steady_clock::time_point end, std::chrono::milliseconds within)
      : handle_(database.getHandle()), within_(within), end_(end) {
    watch_ = std::thread([this] { Watch(); });
  }
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    woken_.notify_all();
    watch_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool Passed() const { return std::chrono::steady_clock::now() >= end_; }
  std::string Describe() const { return fmt::format("{} ms", within_.count()); }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (woken_.wait_until(lock, end_, [this] { return ended_; })) return;
    do {
      sqlite3_interrupt(handle_);
    } while (!woken_.wait_for(lock, std::chrono::milliseconds(10), [this] { return ended_; }));
  }

  sqlite3* handle_;
  std::chrono::milliseconds within_;
  std::chrono::steady_clock::time_point end_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ended_ = false;
  std::thread watch_;  // last: started once the rest is made
};

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(std::max(length, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// The ordinary tables of the file with row ids ("table") and the rest, by name.
struct Table {
  std::string name;
  std::string type;  // "table", "virtual", "shadow", "view"
  bool without_rowid = false;
  bool strict = false;  // refuses values of another type than a column's
};

std::vector<Table> Tables(SQLite::Database& database) {
  std::vector<Table> tables;
  SQLite::Statement query(database, "SELECT name, type, wr, strict FROM pragma_table_list WHERE schema = 'main'");
  while (query.executeStep()) {
    tables.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getInt() != 0,
                      query.getColumn(3).getInt() != 0});
  }
  return tables;
}

const Table* FindTable(const std::vector<Table>& tables, const std::string& name) {
  for (const Table& table : tables) {
    if (SameName(table.name, name)) return &table;
  }
  return nullptr;
}

// What SQLite keeps itself; a hostile file may name a table of its own so, and is then judged.
bool IsSqliteTable(const std::string& name) {
  for (const char* own : {"sqlite_schema", "sqlite_sequence", "sqlite_stat1", "sqlite_stat2", "sqlite_stat3",
                          "sqlite_stat4"}) {
    if (SameName(name, own)) return true;
  }
  return false;
}

// The program's tables, as `create_sql` makes them on an empty database.
struct Program {
  SQLite::Database made{":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
  std::vector<Table> tables;

  explicit Program(const std::string& create_sql) {
    made.exec(create_sql);
    for (Table& table : Tables(made)) {
      if (table.type == "table" && !IsSqliteTable(table.name)) this->tables.push_back(std::move(table));
    }
  }
};

// Whether a column's default, as the schema spells it, is a value rather than an expression that
// runs at every insert that leaves the column out: a number, a text or blob literal, NULL, TRUE,
// FALSE or the current time.
bool IsLiteral(const std::string& text) {
  for (const char* word : {"NULL", "TRUE", "FALSE", "CURRENT_TIME", "CURRENT_DATE", "CURRENT_TIMESTAMP"}) {
    if (SameName(text, word)) return true;
  }
  // 'text' or x'blob': every quote inside doubled.
  const size_t open = !text.empty() && (text[0] == 'x' || text[0] == 'X') ? 1 : 0;
  if (text.size() >= open + 2 && text[open] == '\'' && text.back() == '\'') {
    for (size_t i = open + 1; i + 1 < text.size(); ++i) {
      if (text[i] == '\'' && text[++i] != '\'') return false;
    }
    return true;
  }
  // A number: a sign, then digits, a point, an exponent or hexadecimal digits.
  const size_t first = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (first >= text.size() || !(std::isdigit(static_cast<unsigned char>(text[first])) || text[first] == '.')) {
    return false;
  }
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(first), text.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '+' || ch == '-';
  });
}

// Why the program's table `table` of the file misleads the program, or empty.
std::string MisleadingProgramTable(SQLite::Database& database, Program& program, const Table& table,
                                   const std::vector<Column>& columns) {
  const std::string shown = Shown(table.name);
  const std::vector<Column> own = Columns(program.made, table.name);
  for (const Column& mine : own) {
    const Column* found = FindColumn(columns, mine.name);
    if (!found || found->hidden != 0) return fmt::format("table {} without column {}", shown, mine.name);
    // The program reads its columns by place ("SELECT *").
    if (found->cid != mine.cid) return fmt::format("table {} with column {} in another place", shown, mine.name);
    if (found->pk != mine.pk) return fmt::format("table {} with another primary key", shown);
    if (!SameName(Collation(database, table.name, found->name), Collation(program.made, table.name, mine.name))) {
      return fmt::format("table {} with another collation of column {}", shown, mine.name);
    }
    // A value the program leaves out would be refused at every write (a key's own rule is judged
    // with the keys).
    if (found->not_null && !mine.not_null && !found->default_value && found->pk == 0) {
      return fmt::format("table {} whose column {} refuses an empty value", shown, mine.name);
    }
  }
  if (table.strict) return fmt::format("table {} that refuses values of another type", shown);
  for (const Column& column : columns) {
    if (FindColumn(own, column.name)) continue;
    if (column.not_null && !column.default_value && column.pk == 0) {
      return fmt::format("table {} with column {} that the program's rows leave empty", shown, Shown(column.name));
    }
    if (column.default_value && !IsLiteral(*column.default_value)) {
      return fmt::format("table {} with column {} whose default is an expression", shown, Shown(column.name));
    }
    if (column.default_value && column.default_value->size() > kMaxDefaultBytes) {
      return fmt::format("table {} with column {} whose default is longer than {} bytes", shown, Shown(column.name),
                         kMaxDefaultBytes);
    }
  }
  // The program's keys, exactly: a key missing lets a REPLACE add a row beside the one it should
  // replace, an added one makes it remove others (or refuse the row), and a primary key that is
  // not the row id gives rows ids the program cannot find them by.
  const std::vector<Index> mine = Indexes(program.made, table.name);
  const std::vector<Index> theirs = Indexes(database, table.name);
  auto has_key = [](const std::vector<Index>& indexes, const Index& wanted) {
    return std::any_of(indexes.begin(), indexes.end(), [&](const Index& index) {
      return index.unique && !index.partial && index.key == wanted.key && index.primary_key == wanted.primary_key;
    });
  };
  for (const Index& index : theirs) {
    if (!index.unique || has_key(mine, index)) continue;
    if (index.primary_key) return fmt::format("table {} whose primary key is not its row id", shown);
    return fmt::format("unique index {} on {}", Shown(index.name), shown);
  }
  for (const Index& index : mine) {
    if (index.unique && !has_key(theirs, index)) return fmt::format("table {} without a unique key of the program's", shown);
  }
  return std::string();
}

// The table's row id under a name no column of the file's takes; empty when all three are taken.
std::string RowIdName(const std::vector<Column>& columns) {
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    if (!FindColumn(columns, name)) return name;
  }
  return std::string();
}

// Why the program's table `table` of the file can take no more rows, or empty. SQLite gives a
// table with AUTOINCREMENT the id after the larger of its last row id and its sqlite_sequence
// entry, and fails the insert ("database or disk is full") past the largest id.
std::string UsedUpRowIds(SQLite::Database& database, const std::vector<Table>& tables, const Table& table,
                         const std::vector<Column>& columns) {
  const std::string why = fmt::format("table {} whose row ids are used up", Shown(table.name));
  if (const std::string rowid = RowIdName(columns); !rowid.empty()) {
    SQLite::Statement last(database, "SELECT max(" + rowid + ") FROM main." + Quoted(table.name));
    if (last.executeStep() && !last.getColumn(0).isNull() && last.getColumn(0).getInt64() > kLastUsableRowId) return why;
  }
  const Table* sequence = FindTable(tables, "sqlite_sequence");
  if (!sequence || sequence->type != "table") return std::string();
  // As SQLite reads the entry: its value taken as an integer, whatever its type.
  SQLite::Statement seq(database,
                        "SELECT 1 FROM main.sqlite_sequence WHERE name = ? COLLATE NOCASE AND CAST(seq AS INTEGER) > ? "
                        "LIMIT 1");
  seq.bind(1, table.name);
  seq.bind(2, kLastUsableRowId);
  return seq.executeStep() ? why : std::string();
}

// The rule itself, on a connection whose schema may be read.
std::string JudgeSchema(SQLite::Database& database, const std::string& create_sql);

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
  database.exec("PRAGMA ignore_check_constraints=ON;PRAGMA foreign_keys=OFF");
  if (database.execAndGet("PRAGMA ignore_check_constraints").getInt() != 1 ||
      database.execAndGet("PRAGMA foreign_keys").getInt() != 0) {
    throw SQLite::Exception("CHECK constraints or foreign keys still enforced", SQLITE_ERROR);
  }
  sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, kMaxStoreValueBytes);
  if (sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, -1) != kMaxStoreValueBytes) {
    throw SQLite::Exception("value length limit refused", SQLITE_ERROR);
  }
}

std::string Quoted(const std::string& name) {
  std::string quoted = "\"";
  for (const char ch : name) {
    quoted += ch;
    if (ch == '"') quoted += '"';
  }
  return quoted + "\"";
}

uint64_t ValueBytes(const SQLite::Column& value) {
  return value.isText() || value.isBlob() ? static_cast<uint64_t>(value.getBytes()) : 0;
}

namespace {

std::string JudgeSchema(SQLite::Database& database, const std::string& create_sql) {
  {
    SQLite::Statement runs(database, "SELECT type, name FROM sqlite_schema WHERE type IN ('trigger', 'view') LIMIT 1");
    if (runs.executeStep()) return fmt::format("{} {}", runs.getColumn(0).getString(), Shown(runs.getColumn(1).getString()));
  }
  Program program(create_sql);
  {
    // A name the program's CREATE statements give must name the same kind of object, on the
    // same table, or they fail at every open.
    SQLite::Statement own(program.made, "SELECT type, name, tbl_name FROM sqlite_schema WHERE name NOT LIKE 'sqlite%'");
    SQLite::Statement found(database, "SELECT type, tbl_name FROM sqlite_schema WHERE name = ? COLLATE NOCASE");
    while (own.executeStep()) {
      const std::string type = own.getColumn(0).getString();
      found.reset();
      found.bind(1, own.getColumn(1).getString());
      while (found.executeStep()) {
        if (found.getColumn(0).getString() != type || !SameName(found.getColumn(1).getString(), own.getColumn(2).getString())) {
          return fmt::format("{} {} in the place of the program's {}", Shown(found.getColumn(0).getString()),
                             own.getColumn(1).getString(), type);
        }
      }
    }
  }
  const std::vector<Table> tables = Tables(database);
  for (const Table& table : tables) {
    if (table.type == "view") return fmt::format("view {}", Shown(table.name));
    if (table.type != "table") return fmt::format("virtual table {}", Shown(table.name));
    if (SameName(table.name, "sqlite_schema")) continue;
    const std::vector<Column> columns = Columns(database, table.name);
    for (const Column& column : columns) {
      if (column.hidden == 2 || column.hidden == 3) {
        return fmt::format("generated column {} of table {}", Shown(column.name), Shown(table.name));
      }
    }
    for (const Index& index : Indexes(database, table.name)) {
      if (index.expression) return fmt::format("index {} on an expression", Shown(index.name));
      if (index.partial) return fmt::format("index {} with a WHERE", Shown(index.name));
      if (!index.collations_built_in) return fmt::format("index {} with a collation of its writer's", Shown(index.name));
    }
    if (FindTable(program.tables, table.name)) {
      if (std::string why = MisleadingProgramTable(database, program, table, columns); !why.empty()) return why;
      if (std::string why = UsedUpRowIds(database, tables, table, columns); !why.empty()) return why;
    }
  }
  return std::string();
}

}  // namespace

SchemaVerdict ForeignSchemaObject(SQLite::Database& database, const std::string& create_sql) {
  // One deadline for the measure (its log may take time to read) and SQLite's own judging.
  const std::chrono::milliseconds within = StoreDeadlinesSeam().Get().judge;
  const auto end = std::chrono::steady_clock::now() + within;
  // Measured from the file's pages before the first statement makes SQLite parse the schema.
  if (const char* file = sqlite3_db_filename(database.getHandle(), "main"); file && *file) {
    SchemaBounds bounds;
    bounds.until = end;
    const SchemaSize size = MeasureSchema(Wide(file), bounds);
    if (size.verdict == SchemaSize::Verdict::kPast) return {size.why, false};
  }
  // What the measure could not vouch for (a rollback journal, a log past its bounds) is bounded
  // here.
  const Deadline deadline(database, end, within);
  try {
    const ValueLimit limit(database, static_cast<int>(kMaxSchemaBytes));
    const int64_t objects = database.execAndGet("SELECT count(*) FROM sqlite_schema").getInt64();
    if (objects > kMaxSchemaObjects) {
      return {fmt::format("a schema of {} objects, more than {}", objects, kMaxSchemaObjects), false};
    }
    std::string foreign = JudgeSchema(database, create_sql);
    // A verdict reached after the deadline is not taken (the interrupt may have come between
    // two statements).
    if (deadline.Passed()) throw SQLite::Exception("judging interrupted", SQLITE_INTERRUPT);
    return {std::move(foreign), true};
  } catch (const SQLite::Exception& e) {
    const int code = e.getErrorCode() & 0xFF;
    if (code == SQLITE_INTERRUPT) {
      // The clock alone proves no bound passed: the time may have gone to a neighbour's lock, a
      // loaded or sleeping machine, or a long log that a healthy store leaves. The file is kept as
      // it is, with its rows, and judged again at the next open; only this open fails, as one
      // whose lock is not had.
      throw SQLite::Exception(("the schema not judged within " + deadline.Describe() + " (the file is kept)").c_str(),
                              SQLITE_INTERRUPT);
    }
    if (code == SQLITE_TOOBIG) return {fmt::format("a schema text longer than {} bytes", kMaxSchemaBytes), false};
    throw;
  }
}

base::Seam<StoreDeadlines>& StoreDeadlinesSeam() {
  static base::Seam<StoreDeadlines> seam;
  return seam;
}

ValueLimit::ValueLimit(SQLite::Database& database, int bytes)
    : database_(database), saved_(sqlite3_limit(database.getHandle(), SQLITE_LIMIT_LENGTH, bytes)) {
  if (sqlite3_limit(database.getHandle(), SQLITE_LIMIT_LENGTH, -1) != bytes) {
    sqlite3_limit(database.getHandle(), SQLITE_LIMIT_LENGTH, saved_);
    throw SQLite::Exception("value length limit refused", SQLITE_ERROR);
  }
}

ValueLimit::~ValueLimit() { sqlite3_limit(database_.getHandle(), SQLITE_LIMIT_LENGTH, saved_); }

namespace {

// Whether no table of the file but `read` (and SQLite's own) holds a row: a view holds none, a
// virtual table may hold any (it is not looked into). A writer may have moved the program's rows
// into a table of another name.
bool NoOtherRows(SQLite::Database& source, const std::vector<Table>& tables, const std::vector<std::string>& read) {
  try {
    for (const Table& table : tables) {
      if (table.type == "view" || IsSqliteTable(table.name)) continue;
      if (std::any_of(read.begin(), read.end(), [&](const std::string& name) { return SameName(name, table.name); })) {
        continue;
      }
      if (table.type != "table") return false;
      SQLite::Statement any(source, "SELECT 1 FROM main." + Quoted(table.name) + " LIMIT 1");
      if (any.executeStep()) return false;
    }
    return true;
  } catch (const SQLite::Exception&) {
    return false;  // not known: the file stays
  }
}

}  // namespace

CarryOutcome CarryProgramRows(const std::string& from, SQLite::Database& into, const std::string& create_sql,
                              const FixedValues& fixed, const CarryLimits& limits) {
  CarryOutcome outcome;
  const std::chrono::milliseconds within = StoreDeadlinesSeam().Get().carry;
  // One deadline for the measure (its log may be long) and the carry itself.
  const auto end = std::chrono::steady_clock::now() + within;
  try {
    // The file was judged before it was set aside, but not on this connection: its schema is
    // measured again before SQLite loads it.
    SchemaBounds bounds;
    bounds.until = end;
    if (const SchemaSize size = MeasureSchema(Wide(from), bounds); size.verdict == SchemaSize::Verdict::kPast) {
      throw std::runtime_error("the file holds " + size.why);
    }
    Program program(create_sql);
    SQLite::Database source(from, SQLite::OPEN_READONLY);
    HardenConnection(source);
    const Deadline deadline(source, end, within);
    // At most SQLite's own largest value.
    const ValueLimit limit(source, static_cast<int>(std::min<uint64_t>(limits.row_bytes, 1000000000)));
    // One snapshot of the file for the whole carry.
    source.exec("BEGIN");
    SQLite::Transaction transaction(into);
    const std::vector<Table> tables = Tables(source);
    uint64_t total = 0;
    std::vector<std::string> read;  // the file's tables whose every row was looked at
    bool left = false;  // a row looked at and not written (its key taken), or a column not read
    for (const Table& mine : program.tables) {
      const Table* theirs = FindTable(tables, mine.name);
      if (!theirs || theirs->type != "table" || theirs->without_rowid) continue;
      const std::vector<Column> own = Columns(program.made, mine.name);
      const std::vector<Column> columns = Columns(source, theirs->name);
      // The program's columns the file's table has as plain columns, but the row id: carried rows
      // get new ids, in the file's order, and take no id another connection's row has since.
      const std::vector<Index> keys = Indexes(program.made, mine.name);
      const bool rowid_key =
          std::none_of(keys.begin(), keys.end(), [](const Index& index) { return index.primary_key; });
      std::vector<std::string> names;
      for (const Column& column : own) {
        const Column* found = FindColumn(columns, column.name);
        if (found && found->hidden == 0 && !(rowid_key && column.pk == 1)) names.push_back(column.name);
      }
      if (names.empty()) continue;
      const std::string rowid = RowIdName(columns);
      if (rowid.empty()) continue;
      std::string list;
      std::string marks;
      std::vector<std::optional<int64_t>> given;  // a value of the caller's in place of the file's
      for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + Quoted(name);
        marks += marks.empty() ? "?" : ", ?";
        const auto fixed_value = std::find_if(fixed.begin(), fixed.end(), [&](const auto& entry) {
          return SameName(entry.first, name);
        });
        given.push_back(fixed_value == fixed.end() ? std::nullopt : std::optional<int64_t>(fixed_value->second));
      }
      const std::string table = "main." + Quoted(theirs->name);
      // A column the program does not make (a newer writer's, kept in the store as it was) holds
      // values the carry writes nowhere: the file keeps them.
      for (const Column& column : columns) {
        if (column.hidden == 0 && !FindColumn(own, column.name)) left = true;
      }
      read.push_back(theirs->name);
      SQLite::Statement scan(source, "SELECT " + rowid + " FROM " + table + " NOT INDEXED");
      SQLite::Statement fetch(source, "SELECT " + list + " FROM " + table + " NOT INDEXED WHERE " + rowid + " = ?");
      SQLite::Statement insert(into, "INSERT OR IGNORE INTO main." + Quoted(mine.name) + " (" + list + ") VALUES (" +
                                         marks + ")");
      // Every row of the file is looked at: rows whose key an earlier one took are read but
      // neither written nor counted, so a run of them cannot stop the carry before another key.
      while (!outcome.stopped && scan.executeStep()) {
        // Writing into the new file is not interrupted (that would undo the carry): looked at here.
        if (deadline.Passed()) throw SQLite::Exception("carry interrupted", SQLITE_INTERRUPT);
        const int64_t row = scan.getColumn(0).getInt64();
        fetch.tryReset();
        fetch.bind(1, row);
        try {
          if (!fetch.executeStep()) continue;
        } catch (const SQLite::Exception& e) {
          if (e.getErrorCode() != SQLITE_TOOBIG) throw;
          ++outcome.too_large;  // a value past the row bound: not loaded
          continue;
        }
        uint64_t bytes = 0;
        for (size_t i = 0; i < names.size(); ++i) {
          const SQLite::Column value = fetch.getColumn(static_cast<int>(i));
          bytes += ValueBytes(value);
        }
        if (bytes > limits.row_bytes) {
          ++outcome.too_large;
          continue;
        }
        if (total + bytes > limits.total_bytes || outcome.carried >= limits.rows) {
          outcome.stopped = true;
          break;
        }
        insert.reset();
        insert.clearBindings();
        for (size_t i = 0; i < names.size(); ++i) {
          const SQLite::Column value = fetch.getColumn(static_cast<int>(i));
          const int at = static_cast<int>(i + 1);
          if (given[i]) {
            insert.bind(at, *given[i]);
            continue;
          }
          switch (value.getType()) {
            case SQLITE_INTEGER:
              insert.bind(at, value.getInt64());
              break;
            case SQLITE_FLOAT:
              insert.bind(at, value.getDouble());
              break;
            case SQLITE_TEXT:
              insert.bind(at, value.getString());
              break;
            case SQLITE_BLOB:
              insert.bind(at, value.getBlob(), value.getBytes());
              break;
            default:
              break;  // NULL, as a cleared binding is
          }
        }
        if (insert.exec() == 0) {  // an earlier row holds its key
          left = true;
          continue;
        }
        ++outcome.carried;
        total += bytes;
      }
    }
    outcome.all_rows = !left && outcome.too_large == 0 && !outcome.stopped && NoOtherRows(source, tables, read);
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    outcome = CarryOutcome{};
    outcome.error = (e.getErrorCode() & 0xFF) == SQLITE_INTERRUPT
                        ? fmt::format("the file not carried within {} ms", within.count())
                        : std::string(e.what());
  } catch (const std::exception& e) {
    outcome = CarryOutcome{};
    outcome.error = e.what();
  }
  return outcome;
}

namespace {

// What SQLite and the guard keep beside a store file, and beside a file set aside.
constexpr const wchar_t* kCompanions[] = {L"-wal", L"-journal", L"-shm", kAllRowsCarried};

bool EndsWith(const std::wstring& name, const std::wstring& end) {
  return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
}

// A file set aside of one kind with what lies beside it.
struct AsideGroup {
  bool present = false;   // the file itself (not only its companions)
  bool carried = false;   // its note says that every row went into the new file
  std::vector<std::wstring> names;  // the file last
};

// The file first, then what lies beside it: a file that stays (held open by another process, say)
// keeps its note and its log. 0, or why the file stays.
DWORD RemoveGroup(const std::wstring& folder, const AsideGroup& group) {
  if (group.present && !::DeleteFileW((folder + group.names.back()).c_str())) {
    if (const DWORD error = ::GetLastError(); error != ERROR_FILE_NOT_FOUND) return error;
  }
  for (size_t i = 0; i + (group.present ? 1 : 0) < group.names.size(); ++i) {
    ::DeleteFileW((folder + group.names[i]).c_str());
  }
  return ERROR_SUCCESS;
}

}  // namespace

SetAsideOutcome SetAsideStoreFile(const std::wstring& path, const std::wstring& kind, const std::wstring& stamp) {
  SetAsideOutcome outcome;
  // A file set aside earlier in the same second keeps its name: the new one takes the next free one.
  for (int attempt = 0;; ++attempt) {
    outcome.aside = path + kind + stamp + (attempt == 0 ? std::wstring() : L"-" + std::to_wstring(attempt));
    if (::MoveFileExW(path.c_str(), outcome.aside.c_str(), 0)) break;
    outcome.error = ::GetLastError();
    if ((outcome.error != ERROR_ALREADY_EXISTS && outcome.error != ERROR_FILE_EXISTS) || attempt == 9) return outcome;
    outcome.error = ERROR_SUCCESS;
  }
  // A note left at the new name (by a file removed without it) must not speak for this file.
  ::DeleteFileW((outcome.aside + kAllRowsCarried).c_str());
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
  // The older files of the kind: one whose rows all went into a new file goes (with what lies
  // beside it); the others hold rows found nowhere else and stay, the newest kMaxKeptAside in all.
  const size_t slash = path.find_last_of(L'\\');
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
  const std::wstring prefix = path.substr(folder.size()) + kind;
  const std::wstring kept = outcome.aside.substr(folder.size());
  std::map<std::wstring, AsideGroup> groups;  // by the name of the file set aside, oldest first
  WIN32_FIND_DATAW found{};
  HANDLE search =
      ::FindFirstFileExW((path + kind + L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name.rfind(prefix, 0) != 0 || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      const wchar_t* companion = nullptr;
      for (const wchar_t* end : kCompanions) {
        if (EndsWith(name, end)) companion = end;
      }
      const std::wstring base = companion ? name.substr(0, name.size() - std::wcslen(companion)) : name;
      if (base == kept) continue;
      AsideGroup& group = groups[base];
      if (!companion) {
        group.present = true;
        group.names.push_back(name);
        continue;
      }
      if (companion == std::wstring(kAllRowsCarried)) group.carried = true;
      group.names.insert(group.names.begin(), name);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  size_t keep = kMaxKeptAside - 1;  // the new file is one of them
  for (auto at = groups.rbegin(); at != groups.rend(); ++at) {
    const AsideGroup& group = at->second;
    // What lies beside no file (its file removed by hand) holds no row the program reads.
    if (!group.present || group.carried) {
      RemoveGroup(folder, group);  // one that stays is tried again at the next setting aside
    } else if (keep > 0) {
      --keep;
    } else if (const DWORD error = RemoveGroup(folder, group); error == ERROR_SUCCESS) {
      outcome.dropped.push_back(folder + at->first);
    } else {
      outcome.not_removed.emplace_back(folder + at->first, error);
    }
  }
  return outcome;
}

DWORD NoteAllRowsCarried(const std::wstring& aside) {
  base::ScopedHandle note(::CreateFileW((aside + kAllRowsCarried).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  return note ? ERROR_SUCCESS : ::GetLastError();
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

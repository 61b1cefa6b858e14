// Times N install-state writes and N reads of them on one database file (argument 1), with
// the stores' own settings; prints "writes_ms reads_ms".
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/system_helpers.h"
#include "portable/sqlite/install_state_table.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: store_bench <db file> <count>\n");
    return 2;
  }
  // std::stoi throws on a count that is not a number.
  const int count = std::stoi(WideToUtf8(argv[2]));
  SqliteDatabase db;
  // Opens or creates the database and runs the install-states table SQL; a database that fails to
  // open exits with 1.
  db.Initialize(argv[1], kInstallStatesCreateSql);
  if (!db.is_open()) return 1;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Each write uses its own package name, so the N rows are distinct.
  for (int i = 0; i < count; ++i) {
    const std::string package = "com.bench.app" + std::to_string(i);
    if (!SetInstallState(db, package, R"({"pkgname":")" + package + R"(","status":"3","percent":"100"})")) return 1;
  }
  const auto written = Clock::now();
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    // The statement is prepared anew on every read, as plain_c.c does, so both programs do the
    // same work per row.
    SQLite::Statement read(*db.database(), "SELECT install_state FROM install_states WHERE package_name=?");
    read.bind(1, "com.bench.app" + std::to_string(i));
    if (!read.executeStep()) return 1;
    bytes += read.getColumn(0).getString().size();
  }
  const auto read_done = Clock::now();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::printf("%lld %lld\n", static_cast<long long>(duration_cast<milliseconds>(written - start).count()),
              static_cast<long long>(duration_cast<milliseconds>(read_done - written).count()));
  // Exits with 1 when the reads returned no bytes at all.
  return bytes > 0 ? 0 : 1;
}

/* The same work as store_bench (N install-state writes, N reads), written straight over
 * SQLite's C API with the same statements and settings, built from the same SQLite for
 * Windows: run under Wine beside store_bench, it tells the wrapper's cost apart from
 * Wine's. Prints "writes_ms reads_ms". */
#include <windows.h>

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static long long NowMs(void) {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  /* Multiplying before dividing keeps sub-millisecond precision from being lost to integer
     division. */
  return (long long)(t.QuadPart * 1000 / f.QuadPart);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: store_bench_plain <db file> <count>\n");
    return 2;
  }
  const int count = atoi(argv[2]);
  sqlite3* db = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) != SQLITE_OK) return 1;
  /* Sets WAL journaling, full sync and a 5000 ms busy timeout, then makes the table. Its unique
     package_name column is what lets REPLACE overwrite rows on a rerun. */
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;", NULL, NULL, NULL) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA busy_timeout = 5000", NULL, NULL, NULL) != SQLITE_OK ||
      sqlite3_exec(db,
                   "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name "
                   "varchar(256) unique,install_state TEXT)",
                   NULL, NULL, NULL) != SQLITE_OK) {
    return 1;
  }
  char package[64], state[160];
  const long long start = NowMs();
  for (int i = 0; i < count; ++i) {
    sqlite3_stmt* st = NULL;
    snprintf(package, sizeof package, "com.bench.app%d", i);
    snprintf(state, sizeof state, "{\"pkgname\":\"%s\",\"status\":\"3\",\"percent\":\"100\"}", package);
    /* A statement is prepared and finalized for each row, matching the per-call preparation in
       store_bench. */
    if (sqlite3_prepare_v2(db, "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)", -1, &st,
                           NULL) != SQLITE_OK) {
      return 1;
    }
    /* SQLITE_TRANSIENT makes SQLite copy the text, since the `package` and `state` buffers are
       rewritten on the next iteration. */
    sqlite3_bind_text(st, 1, package, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, state, -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    /* Any step result other than SQLITE_DONE ends the run with 1; the statement is finalized first
       either way. */
    if (rc != SQLITE_DONE) return 1;
  }
  const long long written = NowMs();
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    sqlite3_stmt* st = NULL;
    snprintf(package, sizeof package, "com.bench.app%d", i);
    if (sqlite3_prepare_v2(db, "SELECT install_state FROM install_states WHERE package_name=?", -1, &st, NULL) !=
        SQLITE_OK) {
      return 1;
    }
    sqlite3_bind_text(st, 1, package, -1, SQLITE_TRANSIENT);
    /* Every package written above must be found, or the run exits with 1. */
    if (sqlite3_step(st) != SQLITE_ROW) return 1;
    bytes += strlen((const char*)sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  const long long read_done = NowMs();
  /* Prints the write time and the read time in milliseconds, the same output as store_bench. */
  printf("%lld %lld\n", written - start, read_done - written);
  sqlite3_close(db);
  /* As in store_bench, exits with 1 when the reads returned no bytes. */
  return bytes > 0 ? 0 : 1;
}

#pragma once
// How large a store file's schema is, read from the file's own pages before SQLite parses it.
// SQLite reads and parses the whole schema at a connection's first statement, whatever its
// size: a file another program wrote with 200,000 schema objects, or one CHECK of 15 MB, costs
// minutes and hundreds of MB there. This reads the file's header and walks the b-tree of
// `sqlite_schema` (from page 1) as the write-ahead log's last commit shows it, within a bound
// of pages, counting the objects and the bytes of their records without reading any of them.

#include <chrono>
#include <cstdint>
#include <string>

namespace store_guard {

struct SchemaBounds {
  int64_t objects = 64;           // schema objects (tables, indexes, ...)
  uint64_t bytes = 256u << 10;    // the records of all of them (their SQL text, mostly)
  int pages = 128;                // b-tree pages of sqlite_schema read (its records' overflow not read)
  // A longer write-ahead log is not read. A healthy queue leaves one as long as its rows: the first
  // process's start rewrites every row in one transaction, and a process ended before its
  // checkpoint leaves them all there (80 rows near the row bound of 1 MiB: 74 MB). This is a
  // thousand such rows; the log is read in pieces of at most 1 MiB.
  uint64_t log_bytes = 1u << 30;
  // Frames of the log kept in the index of its pages (16 bytes and a map node each): a log of
  // small pages is not read past as many frames as 1 GiB of 4 KiB pages holds.
  uint64_t log_frames = 1u << 18;
  // The measure ends here (the log is the part that takes time), as kUnknown.
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
};

struct SchemaSize {
  enum class Verdict {
    kWithin,   // the schema keeps every bound (also: no file yet, or an empty one)
    kPast,     // a bound is passed: `why` says which
    kUnknown,  // not measured (`why`): SQLite reads the file and says what it is
  };
  Verdict verdict = Verdict::kUnknown;
  int64_t objects = 0;
  uint64_t bytes = 0;
  int pages = 0;
  std::string why;
};

// Measures the schema of the database file at `path` and its write-ahead log (`path` + "-wal").
// The files are opened to read, sharing everything; the caller holds the rights the store needs.
// A file with a rollback journal beside it that SQLite would play back (one that begins with its
// magic), one that is no database, a log past its bounds or not read by `until`, a page that cannot
// be read or is no table page, are kUnknown: the walk stops at what is sure.
SchemaSize MeasureSchema(const std::wstring& path, const SchemaBounds& bounds = {});

}  // namespace store_guard

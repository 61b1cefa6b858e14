#include "portable/sqlite/core/store_schema_size.h"

#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/scoped_handle.h"

namespace store_guard {

namespace {

// A b-tree deeper than this is no schema SQLite made (64 objects need two levels).
constexpr int kMaxDepth = 16;
// The first bytes of every header of a rollback journal SQLite plays back.
constexpr unsigned char kJournalMagic[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

uint32_t Big32(const unsigned char* at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
         (static_cast<uint32_t>(at[2]) << 8) | at[3];
}
uint32_t Little32(const unsigned char* at) {
  return (static_cast<uint32_t>(at[3]) << 24) | (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[1]) << 8) | at[0];
}
uint32_t Big16(const unsigned char* at) { return (static_cast<uint32_t>(at[0]) << 8) | at[1]; }

bool ReadAt(HANDLE file, uint64_t offset, void* into, DWORD size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  return ::ReadFile(file, into, size, &read, &at) && read == size;
}

base::ScopedHandle OpenToRead(const std::wstring& path) {
  return base::ScopedHandle(::CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool Missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The write-ahead log's checksum: pairs of 32-bit words in the byte order its magic names.
void AddChecksum(bool big_endian, const unsigned char* data, size_t size, uint32_t* s0, uint32_t* s1) {
  for (size_t i = 0; i + 8 <= size; i += 8) {
    *s0 += (big_endian ? Big32(data + i) : Little32(data + i)) + *s1;
    *s1 += (big_endian ? Big32(data + i + 4) : Little32(data + i + 4)) + *s0;
  }
}

// The pages of the log's last commit, as SQLite recovers them from the log alone: frames are
// taken while their salts are the header's and their checksums follow on; the newest copy of a
// page up to the last commit frame counts.
struct Log {
  base::ScopedHandle file;
  uint32_t page_size = 0;
  std::map<uint32_t, uint64_t> pages;  // page number -> offset of its data in the log
};

// The log is read this much at a time (whole frames, at least one).
constexpr uint64_t kLogPieceBytes = 1u << 20;

// Empty, or why the log was not read.
std::string ReadLog(const std::wstring& path, const SchemaBounds& bounds, Log* log) {
  log->file = OpenToRead(path);
  if (!log->file) {
    const DWORD error = ::GetLastError();
    return Missing(error) ? std::string() : fmt::format("its log not opened: error {}", error);
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(log->file.get(), &size)) return fmt::format("its log's length not read: error {}", ::GetLastError());
  const uint64_t length = static_cast<uint64_t>(size.QuadPart);
  unsigned char header[32];
  // SQLite takes a log whose header is short or wrong as an empty one.
  if (length < sizeof(header)) return std::string();
  if (!ReadAt(log->file.get(), 0, header, sizeof(header))) return fmt::format("its log not read: error {}", ::GetLastError());
  const uint32_t magic = Big32(header);
  const uint32_t page_size = Big32(header + 8);
  if ((magic & 0xFFFFFFFEu) != 0x377f0682u || Big32(header + 4) != 3007000 || page_size < 512 || page_size > 65536 ||
      (page_size & (page_size - 1)) != 0) {
    return std::string();
  }
  const bool big_endian = (magic & 1) != 0;
  uint32_t s0 = 0;
  uint32_t s1 = 0;
  AddChecksum(big_endian, header, 24, &s0, &s1);
  if (s0 != Big32(header + 24) || s1 != Big32(header + 28)) return std::string();
  log->page_size = page_size;
  const uint64_t frame_bytes = 24 + uint64_t{page_size};
  // Frames past the first that does not follow on (a longer log of earlier commits) are never
  // read: only the frames read count toward the bounds.
  const uint64_t frames_in_file = (length - sizeof(header)) / frame_bytes;
  uint64_t frames = 0;
  // The pages of the frames since the last commit frame; folded into `log->pages` at the next one.
  std::vector<std::pair<uint32_t, uint64_t>> pending;
  const uint64_t piece_frames = std::max<uint64_t>(1, kLogPieceBytes / frame_bytes);
  std::vector<unsigned char> piece(static_cast<size_t>(piece_frames * frame_bytes));
  uint64_t at = sizeof(header);
  for (uint64_t left = frames_in_file; left > 0;) {
    // A log of one piece (a store's usual one) is read whatever the clock says.
    if (at > sizeof(header) && std::chrono::steady_clock::now() >= bounds.until) {
      return "its log not read within the deadline";
    }
    const uint64_t count = std::min(left, piece_frames);
    if (!ReadAt(log->file.get(), at, piece.data(), static_cast<DWORD>(count * frame_bytes))) {
      return fmt::format("its log not read: error {}", ::GetLastError());
    }
    for (uint64_t i = 0; i < count; ++i, at += frame_bytes) {
      const unsigned char* frame = piece.data() + i * frame_bytes;
      const uint32_t page = Big32(frame);
      if (page == 0 || std::memcmp(frame + 8, header + 16, 8) != 0) return std::string();
      AddChecksum(big_endian, frame, 8, &s0, &s1);
      AddChecksum(big_endian, frame + 24, page_size, &s0, &s1);
      if (s0 != Big32(frame + 16) || s1 != Big32(frame + 20)) return std::string();
      if (++frames > bounds.log_frames || at + frame_bytes > bounds.log_bytes) {
        return fmt::format("its log past {} frames or {} bytes", bounds.log_frames, bounds.log_bytes);
      }
      pending.emplace_back(page, at + 24);
      if (Big32(frame + 4) != 0) {
        for (const auto& [number, offset] : pending) log->pages[number] = offset;
        pending.clear();
      }
    }
    left -= count;
  }
  return std::string();
}

// SQLite's variable-length integer at `at`, at most 9 bytes before `end`; false past it.
bool ReadVarint(const unsigned char* at, const unsigned char* end, uint64_t* value) {
  *value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at + i >= end) return false;
    if (i == 8) {
      *value = (*value << 8) | at[i];
      return true;
    }
    *value = (*value << 7) | (at[i] & 0x7F);
    if ((at[i] & 0x80) == 0) return true;
  }
  return true;
}

}  // namespace

SchemaSize MeasureSchema(const std::wstring& path, const SchemaBounds& bounds) {
  SchemaSize size;
  auto unknown = [&size](std::string why) {
    size.verdict = SchemaSize::Verdict::kUnknown;
    size.why = std::move(why);
    return size;
  };
  auto past = [&size](std::string why) {
    size.verdict = SchemaSize::Verdict::kPast;
    size.why = std::move(why);
    return size;
  };
  // A rollback journal would put other pages in place first. SQLite plays one back only from a
  // header that begins with its magic: from any other file at that name (a byte of anything, a
  // header zeroed) it puts back no page and reads the database as it is, so that is measured.
  WIN32_FILE_ATTRIBUTE_DATA journal{};
  if (::GetFileAttributesExW((path + L"-journal").c_str(), GetFileExInfoStandard, &journal)) {
    if (journal.nFileSizeHigh != 0 || journal.nFileSizeLow >= sizeof(kJournalMagic)) {
      const base::ScopedHandle held = OpenToRead(path + L"-journal");
      unsigned char magic[sizeof(kJournalMagic)] = {};
      if (!held || !ReadAt(held.get(), 0, magic, sizeof(magic)) ||
          std::memcmp(magic, kJournalMagic, sizeof(magic)) == 0) {
        return unknown("a rollback journal beside it");
      }
    }
  } else if (!Missing(::GetLastError())) {
    return unknown(fmt::format("its journal not looked at: error {}", ::GetLastError()));
  }
  const base::ScopedHandle file = OpenToRead(path);
  LARGE_INTEGER length{};
  if (!file) {
    const DWORD error = ::GetLastError();
    if (!Missing(error)) return unknown(fmt::format("not opened: error {}", error));
  } else if (!::GetFileSizeEx(file.get(), &length)) {
    return unknown(fmt::format("its length not read: error {}", ::GetLastError()));
  }
  Log log;
  if (std::string why = ReadLog(path + L"-wal", bounds, &log); !why.empty()) return unknown(why);
  const bool page_one_logged = log.pages.count(1) != 0;
  if (length.QuadPart == 0 && !page_one_logged) {
    size.verdict = SchemaSize::Verdict::kWithin;  // a new database: no schema yet
    return size;
  }
  unsigned char header[100];
  const bool header_read = page_one_logged ? ReadAt(log.file.get(), log.pages[1], header, sizeof(header))
                                           : ReadAt(file.get(), 0, header, sizeof(header));
  if (!header_read) return unknown("its header not read");
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return unknown("no database header");
  const uint32_t page_size = Big16(header + 16) == 1 ? 65536 : Big16(header + 16);
  if (page_size < 512 || (page_size & (page_size - 1)) != 0 || page_size - header[20] < 480 ||
      (log.page_size != 0 && log.page_size != page_size)) {
    return unknown("a page size SQLite does not take");
  }
  const uint32_t usable = page_size - header[20];
  std::vector<unsigned char> page(page_size);
  std::vector<std::pair<uint32_t, int>> to_read{{1, 0}};
  std::set<uint32_t> seen;
  while (!to_read.empty()) {
    const auto [number, depth] = to_read.back();
    to_read.pop_back();
    if (size.pages >= bounds.pages) return past(fmt::format("a schema of more than {} pages", bounds.pages));
    if (depth > kMaxDepth || !seen.insert(number).second) {
      return unknown(fmt::format("page {} met twice or too deep", number));
    }
    ++size.pages;
    const auto logged = log.pages.find(number);
    const bool read = logged != log.pages.end()
                          ? ReadAt(log.file.get(), logged->second, page.data(), page_size)
                          : ReadAt(file.get(), (static_cast<uint64_t>(number) - 1) * page_size, page.data(), page_size);
    if (!read) return unknown(fmt::format("page {} not read", number));
    const unsigned char* start = page.data();
    const unsigned char* end = start + usable;
    const uint32_t at = number == 1 ? 100 : 0;
    const unsigned char type = start[at];
    const uint32_t header_size = type == 0x05 ? 12 : 8;
    const uint32_t cells = Big16(start + at + 3);
    if ((type != 0x05 && type != 0x0D) || at + header_size + 2 * cells > usable) {
      return unknown(fmt::format("page {} no table page", number));
    }
    if (type == 0x05) to_read.emplace_back(Big32(start + at + 8), depth + 1);
    for (uint32_t i = 0; i < cells; ++i) {
      const uint32_t cell = Big16(start + at + header_size + 2 * i);
      if (cell >= usable) return unknown(fmt::format("page {} with a cell outside it", number));
      if (type == 0x05) {
        if (cell + 4 > usable) return unknown(fmt::format("page {} with a cell outside it", number));
        to_read.emplace_back(Big32(start + cell), depth + 1);
        continue;
      }
      uint64_t payload = 0;
      if (!ReadVarint(start + cell, end, &payload)) return unknown(fmt::format("page {} with a cell outside it", number));
      ++size.objects;
      if (size.objects > bounds.objects) return past(fmt::format("a schema of more than {} objects", bounds.objects));
      if (payload > bounds.bytes - size.bytes) return past(fmt::format("a schema of more than {} bytes", bounds.bytes));
      size.bytes += payload;
    }
  }
  size.verdict = SchemaSize::Verdict::kWithin;
  return size;
}

}  // namespace store_guard

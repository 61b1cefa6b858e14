/*
 * Copies the archive, finds the end record by scanning backwards, then walks the central directory
 * once to list each unencrypted entry. Extract looks an entry up by normalised name and uses the
 * local header only to find where its data starts. It then copies stored bytes or inflates raw
 * deflate into a buffer of the directory's size, and keeps the result only when its CRC matches.
 */
#include "zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace DuiLib {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;

// Little-endian reads, as the zip format stores its fields; callers must already know that 2 or 4
// bytes remain.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Folds case and turns backslashes into slashes, e.g. "Skin\Main.XML" becomes "skin/main.xml".
std::string Normalise(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

ZipReader::ZipReader(const void* data, size_t size) {
  if (data && size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.assign(p, p + size);
  }
  // A directory that fails part-way may already have pushed entries; clearing them keeps a failed
  // archive empty.
  open_ = ReadDirectory();
  if (!open_) entries_.clear();
}

bool ZipReader::ReadDirectory() {
  if (bytes_.size() < kEndSize) return false;
  // The end record sits at the end, followed by a comment of at most 65535 bytes.
  const size_t lowest = bytes_.size() > kEndSize + 0xFFFF ? bytes_.size() - kEndSize - 0xFFFF : 0;
  // Candidates run from size - 22, the last offset where a whole record fits, down to lowest: a
  // 70000-byte archive is searched from 69978 down to 4443, a 100-byte one from 78 down to 0.
  size_t end = bytes_.size() - kEndSize + 1;
  bool found = false;
  while (end-- > lowest) {
    if (Read32(&bytes_[end]) == kEndSignature) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  const uint8_t* e = &bytes_[end];
  const uint16_t count = Read16(e + 10);
  const uint32_t dir_size = Read32(e + 12);
  const uint32_t dir_offset = Read32(e + 16);
  // The directory must end at or before the end record; the 64-bit sum keeps a large offset plus
  // size from wrapping.
  if (static_cast<uint64_t>(dir_offset) + dir_size > end) return false;

  size_t pos = dir_offset;
  const size_t dir_end = static_cast<size_t>(dir_offset) + dir_size;
  for (uint16_t i = 0; i < count; ++i) {
    // Each record's fixed part, then its name, extra field and comment, must lie inside the
    // declared directory.
    if (pos + kCentralSize > dir_end) return false;
    const uint8_t* c = &bytes_[pos];
    if (Read32(c) != kCentralSignature) return false;
    const uint16_t flags = Read16(c + 8);
    Entry entry;
    entry.method = Read16(c + 10);
    entry.crc = Read32(c + 16);
    entry.compressed_size = Read32(c + 20);
    entry.size = Read32(c + 24);
    const uint16_t name_len = Read16(c + 28);
    const uint16_t extra_len = Read16(c + 30);
    const uint16_t comment_len = Read16(c + 32);
    entry.local_header_offset = Read32(c + 42);
    const size_t next = pos + kCentralSize + name_len + extra_len + comment_len;
    if (next > dir_end) return false;
    entry.name.assign(reinterpret_cast<const char*>(c + kCentralSize), name_len);
    // Encrypted entries cannot be read without a password; the skin never has one.
    if ((flags & 1) == 0) entries_.push_back(std::move(entry));
    pos = next;
  }
  return true;
}

std::optional<std::vector<uint8_t>> ZipReader::Extract(const std::string& name) const {
  const std::string wanted = Normalise(name);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return Normalise(entry.name) == wanted; });
  if (it == entries_.end()) return std::nullopt;
  const Entry& entry = *it;
  // Checked before out is allocated, so a large size in the directory cannot demand a huge buffer.
  if (entry.size > kMaxEntrySize) return std::nullopt;
  if (static_cast<uint64_t>(entry.local_header_offset) + kLocalSize > bytes_.size()) return std::nullopt;
  const uint8_t* local = &bytes_[entry.local_header_offset];
  if (Read32(local) != kLocalSignature) return std::nullopt;
  // The local header's own name and extra lengths are used, as they may differ from the central
  // record's.
  const uint64_t data_start =
      static_cast<uint64_t>(entry.local_header_offset) + kLocalSize + Read16(local + 26) + Read16(local + 28);
  if (data_start + entry.compressed_size > bytes_.size()) return std::nullopt;
  const uint8_t* data = bytes_.data() + data_start;

  std::vector<uint8_t> out(entry.size);
  if (entry.method == 0) {
    if (entry.compressed_size != entry.size) return std::nullopt;
    if (entry.size) std::memcpy(out.data(), data, entry.size);
  } else if (entry.method == 8) {
    z_stream stream{};
    // Negative window bits select raw deflate with no zlib header or trailer.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = entry.compressed_size;
    stream.next_out = out.data();
    stream.avail_out = entry.size;
    const int result = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    inflateEnd(&stream);
    // One Z_FINISH call over the whole input must reach the stream end and produce exactly
    // entry.size bytes.
    if (result != Z_STREAM_END || produced != entry.size) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (crc32(crc32(0, nullptr, 0), out.data(), static_cast<uInt>(out.size())) != entry.crc) return std::nullopt;
  return out;
}

}  // namespace DuiLib

#include "index_file.h"

#include <string_view>
#include <vector>

#include "decimal.h"

namespace teemo::detail {

namespace {

constexpr char kHeader[] = "teemo-index 1";
constexpr size_t kMaxSlices = 1000;

// The text line by line, split at '\n' only (a '\r' stays in its line); a last line without
// its newline still counts, an empty rest is the end.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  bool Next(std::string& line) {
    if (rest_.empty()) return false;
    const size_t end = rest_.find('\n');
    line.assign(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The line's words, separated by any run of blanks.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

// "key value" with the value running to the end of the line (URLs and validators may hold
// spaces only when the server is odd, but a newline never).
bool TakeField(LineReader& in, const std::string& key, std::string& value) {
  std::string line;
  if (!in.Next(line)) return false;
  if (line.compare(0, key.size() + 1, key + " ") != 0) return false;
  value = line.substr(key.size() + 1);
  return true;
}

bool HasNewline(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

std::string FormatIndex(const IndexRecord& record) {
  std::string out = std::string(kHeader) + "\n";
  out += "url " + record.url + "\n";
  out += "size " + std::to_string(record.size) + "\n";
  out += "validator " + record.validator + "\n";
  out += "slices " + std::to_string(record.slices.size()) + "\n";
  for (const SliceRecord& s : record.slices) {
    out += std::to_string(s.begin) + " " + std::to_string(s.end) + " " + std::to_string(s.written) + "\n";
  }
  return out;
}

std::optional<IndexRecord> ParseIndex(const std::string& text) {
  LineReader in(text);
  std::string line;
  if (!in.Next(line) || line != kHeader) return std::nullopt;
  IndexRecord record;
  std::string size_text, count_text;
  int64_t count = 0;
  if (!TakeField(in, "url", record.url) || !TakeField(in, "size", size_text) ||
      !TakeField(in, "validator", record.validator) || !TakeField(in, "slices", count_text)) {
    return std::nullopt;
  }
  if (record.url.empty() || HasNewline(record.url) || !ParseInt(size_text, record.size) ||
      !ParseInt(count_text, count) || count < 1 || static_cast<size_t>(count) > kMaxSlices) {
    return std::nullopt;
  }
  int64_t expected_begin = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (!in.Next(line)) return std::nullopt;
    const std::vector<std::string> fields = Words(line);
    if (fields.size() != 3) return std::nullopt;
    SliceRecord s;
    if (!ParseInt(fields[0], s.begin) || !ParseInt(fields[1], s.end) || !ParseInt(fields[2], s.written)) {
      return std::nullopt;
    }
    // Slices tile the file exactly, in order.
    if (s.begin != expected_begin || s.end < s.begin || s.end >= record.size) return std::nullopt;
    if (s.written > s.end - s.begin + 1) return std::nullopt;
    expected_begin = s.end + 1;
    record.slices.push_back(s);
  }
  if (expected_begin != record.size) return std::nullopt;
  if (in.Next(line) && !line.empty()) return std::nullopt;
  return record;
}

}  // namespace teemo::detail

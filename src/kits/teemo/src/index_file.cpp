#include "index_file.h"

#include <sstream>

namespace teemo::detail {

namespace {

constexpr char kHeader[] = "teemo-index 1";
constexpr size_t kMaxSlices = 1000;

bool ParseInt(const std::string& text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// "key value" with the value running to the end of the line (URLs and validators may hold
// spaces only when the server is odd, but a newline never).
bool TakeField(std::istringstream& in, const std::string& key, std::string& value) {
  std::string line;
  if (!std::getline(in, line)) return false;
  if (line.compare(0, key.size() + 1, key + " ") != 0) return false;
  value = line.substr(key.size() + 1);
  return true;
}

bool HasNewline(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

std::string FormatIndex(const IndexRecord& record) {
  std::ostringstream out;
  out << kHeader << "\n";
  out << "url " << record.url << "\n";
  out << "size " << record.size << "\n";
  out << "validator " << record.validator << "\n";
  out << "slices " << record.slices.size() << "\n";
  for (const SliceRecord& s : record.slices) out << s.begin << " " << s.end << " " << s.written << "\n";
  return out.str();
}

std::optional<IndexRecord> ParseIndex(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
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
    if (!std::getline(in, line)) return std::nullopt;
    std::istringstream fields(line);
    std::string b, e, w, extra;
    if (!(fields >> b >> e >> w) || (fields >> extra)) return std::nullopt;
    SliceRecord s;
    if (!ParseInt(b, s.begin) || !ParseInt(e, s.end) || !ParseInt(w, s.written)) return std::nullopt;
    // Slices tile the file exactly, in order.
    if (s.begin != expected_begin || s.end < s.begin || s.end >= record.size) return std::nullopt;
    if (s.written > s.end - s.begin + 1) return std::nullopt;
    expected_begin = s.end + 1;
    record.slices.push_back(s);
  }
  if (expected_begin != record.size) return std::nullopt;
  if (std::getline(in, line) && !line.empty()) return std::nullopt;
  return record;
}

}  // namespace teemo::detail

/*
 * Guards nlohmann::json parsing from outside text. ParseBoundedJson checks the byte length first,
 * then the nesting depth with JsonDepthExceededAt, and hands the text to the library's parser only
 * when both are within bounds. Either refusal is logged and thrown as the library's parse_error.
 */
#include "base/bounded_json.h"

#include "log/logger.h"

namespace base {

size_t JsonDepthExceededAt(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Brackets inside strings do not count, and neither do those after an escaped quote.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, "[[[" returns 2, the offset of the third '['.
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is ignored rather than driving the count below zero.
      --depth;
    }
  }
  return std::string_view::npos;
}

nlohmann::json ParseBoundedJson(std::string_view text) {
  if (text.size() > kMaxJsonBytes) {
    LOG("json refused: {} bytes, more than {}", text.size(), kMaxJsonBytes);
    throw nlohmann::json::parse_error::create(
        101, kMaxJsonBytes + 1, "too long (more than " + std::to_string(kMaxJsonBytes) + " bytes)", nullptr);
  }
  if (const size_t at = JsonDepthExceededAt(text, kMaxJsonDepth); at != std::string_view::npos) {
    LOG("json refused: nested deeper than {} levels at byte {} of {}", kMaxJsonDepth, at + 1, text.size());
    throw nlohmann::json::parse_error::create(
        101, at + 1, "nested too deeply (more than " + std::to_string(kMaxJsonDepth) + " levels)", nullptr);
  }
  return nlohmann::json::parse(text);
}

}  // namespace base

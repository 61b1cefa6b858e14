/*
 * Accepts only plain digits; the 18-digit cap keeps every result below 10^18, inside int64_t.
 */
#include "decimal.h"

namespace teemo::detail {

bool ParseInt(const std::string& text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace teemo::detail

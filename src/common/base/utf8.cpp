/*
 * Replaces malformed UTF-8 byte by byte. SequenceLength classifies the lead byte, and ValidAt
 * checks the continuation bytes and the second-byte ranges that reject overlong forms, surrogates
 * and values past U+10FFFF. ToValidUtf8 copies each good sequence whole, or writes U+FFFD for one
 * bad byte and goes on at the next.
 */
#include "base/utf8.h"

namespace {

// Length of the sequence a lead byte starts, 0 for a byte that cannot lead one.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are missing because they could only start overlong two-byte forms. Bytes from
  // 0xF5 up would start values past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool ValidAt(std::string_view text, size_t i, size_t length) {
  if (i + length > text.size()) return false;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  for (size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return false;
  }
  const unsigned char lead = byte(0);
  if (length == 3) {
    if (lead == 0xE0 && byte(1) < 0xA0) return false;  // overlong
    if (lead == 0xED && byte(1) > 0x9F) return false;  // surrogate
  }
  if (length == 4) {
    if (lead == 0xF0 && byte(1) < 0x90) return false;  // overlong
    if (lead == 0xF4 && byte(1) > 0x8F) return false;  // past U+10FFFF
  }
  return true;
}

}  // namespace

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = SequenceLength(static_cast<unsigned char>(text[i]));
    if (length != 0 && ValidAt(text, i, length)) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // For example, "\xE2\x82" at the end fails ValidAt, so 0xE2 becomes U+FFFD. Then 0x82, which
      // cannot lead, becomes a second U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}


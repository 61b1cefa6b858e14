/*
 * String and path helpers: case-blind search and comparison, replace-all and split, path pieces,
 * version comparison and shape checks, and retry loops. CompareVersion builds on SplitString and
 * ParsePart; the others stand alone.
 */
#include "base/text_helpers.h"

#include <cerrno>
#include <chrono>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <thread>

namespace {

// Folds one wchar_t at a time with towlower, which follows the C locale.
std::wstring Lowered(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

template <typename String>
String ReplaceAllImpl(const String& source, const String& pattern, const String& replacement) {
  String result = source;
  // An empty pattern matches everywhere and the search would never end.
  if (pattern.empty()) return result;
  size_t pos = 0;
  while ((pos = result.find(pattern, pos)) != String::npos) {
    result.replace(pos, pattern.size(), replacement);
    // Skipping past the inserted text keeps a replacement that contains the pattern from being
    // matched again: replacing "a" with "aa" in "aa" gives "aaaa" and ends.
    pos += replacement.size();
  }
  return result;
}

std::optional<uint64_t> ParsePart(const std::wstring& part) {
  if (part.empty()) return std::nullopt;
  const wchar_t* begin = part.c_str();
  wchar_t* end = nullptr;
  errno = 0;
  const unsigned long long value = std::wcstoull(begin, &end, 10);
  // wcstoull skips leading spaces and stops at the first non-digit, so "3rc" reads as 3. A part
  // with no digits, or a value past 64 bits, gives nothing.
  if (end == begin || errno == ERANGE) return std::nullopt;
  return value;
}

}  // namespace

bool ContainsIgnoreCase(const std::wstring& haystack, const std::wstring& needle) {
  return Lowered(haystack).find(Lowered(needle)) != std::wstring::npos;
}

bool ContainsIgnoreCase(const std::wstring& haystack, const wchar_t* needle) {
  return ContainsIgnoreCase(haystack, std::wstring(needle ? needle : L""));
}

// Folds only ASCII A-Z, so any other byte must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::wstring ReplaceAll(const std::wstring& source, const std::wstring& pattern, const std::wstring& replacement) {
  return ReplaceAllImpl(source, pattern, replacement);
}

std::wstring ReplaceAll(const std::wstring& source, const wchar_t* pattern, const wchar_t* replacement) {
  return ReplaceAllImpl(source, std::wstring(pattern ? pattern : L""), std::wstring(replacement ? replacement : L""));
}

std::string ReplaceAll(const std::string& source, const std::string& pattern, const std::string& replacement) {
  return ReplaceAllImpl(source, pattern, replacement);
}

std::string ReplaceAll(const std::string& source, const char* pattern, const char* replacement) {
  return ReplaceAllImpl(source, std::string(pattern ? pattern : ""), std::string(replacement ? replacement : ""));
}

std::vector<std::wstring> SplitString(const std::wstring& text, const std::wstring& separator) {
  std::vector<std::wstring> pieces;
  if (text.empty()) return pieces;
  // An empty separator would be found at the same place forever.
  if (separator.empty()) return {text};
  size_t start = 0;
  size_t found = 0;
  while ((found = text.find(separator, start)) != std::wstring::npos) {
    pieces.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  // The text after the last separator is always kept: "a..b" split on "." gives "a", "", "b", and
  // a trailing separator leaves an empty last piece.
  pieces.push_back(text.substr(start));
  return pieces;
}

// Either slash kind counts. For C:\x/y.exe the folder is C:\x and the name is y.exe. A bare name
// has an empty folder and is its own name.
std::wstring FolderOfPath(std::wstring_view path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, slash));
}

std::wstring NameOfPath(std::wstring_view path) {
  const size_t slash = path.find_last_of(L"\\/");
  return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

// Parts compare as numbers, so "1.2" is below "1.10". Only a's parts drive the loop, so parts that
// b has beyond a's length are never looked at, and "1.2" equals "1.2.3".
int32_t CompareVersion(const std::wstring& a, const std::wstring& b) {
  const auto pa = SplitString(a, L".");
  const auto pb = SplitString(b, L".");
  for (size_t i = 0; i < pa.size(); ++i) {
    const auto na = ParsePart(pa[i]);
    // b may have fewer parts than a: a missing part is no number.
    const auto nb = i < pb.size() ? ParsePart(pb[i]) : std::nullopt;
    // A part that is a number outranks one that is not, or that is missing: "1.2.3" is above
    // "1.2".
    if (na.has_value() != nb.has_value()) return na ? 1 : -1;
    if (na && *na != *nb) return *na > *nb ? 1 : -1;
  }
  return 0;
}

namespace {

template <typename Char>
bool IsDottedVersionOf(std::basic_string_view<Char> text) {
  constexpr size_t kMinParts = 2, kMaxParts = 4, kMaxDigits = 9;
  size_t parts = 1, digits = 0;
  for (const Char c : text) {
    if (c == Char('.')) {
      if (digits == 0 || ++parts > kMaxParts) return false;
      digits = 0;
    } else if (c >= Char('0') && c <= Char('9')) {
      if (++digits > kMaxDigits) return false;
    } else {
      return false;
    }
  }
  // Two to four dot-separated runs of one to nine digits pass. "1.2" and "10.0.19041.1" pass; "1",
  // "1..2", "1.2." and five parts fail.
  return digits > 0 && parts >= kMinParts;
}

}  // namespace

bool IsDottedVersion(std::wstring_view text) { return IsDottedVersionOf(text); }
bool IsDottedVersion(std::string_view text) { return IsDottedVersionOf(text); }

bool RetryUntil(const std::function<bool()>& action, int attempts, int interval_ms,
                const std::function<void(std::chrono::milliseconds)>& pause) {
  // A pause follows every failed attempt, the last one included, so three failures at 100 ms wait
  // 300 ms. Zero or fewer attempts return false without calling action.
  for (int i = 0; i < attempts; ++i) {
    if (action()) return true;
    if (interval_ms > 0) pause(std::chrono::milliseconds(interval_ms));
  }
  return false;
}

bool RetryUntil(const std::function<bool()>& action, int attempts, int interval_ms) {
  for (int i = 0; i < attempts; ++i) {
    if (action()) return true;
    if (interval_ms > 0) {
      // Sleeps against the steady clock, so a change of the wall clock neither lengthens nor cuts
      // the pause.
      std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms));
    }
  }
  return false;
}

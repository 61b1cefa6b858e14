/*
 * Translates header patterns from a small regex dialect into ECMAScript and runs them with
 * std::wregex. TranslateAtlPattern rewrites the dialect's abbreviations and grouping marks and
 * rejects what it cannot express. AtlRegexGroups translates the pattern, compiles it, and scans
 * the text repeatedly, keeping the first captured group of each match. Every failure along the
 * way, from an untranslatable pattern to a compile error, yields an empty list instead of an
 * exception.
 */
#include "portable/webclient/atl_regex.h"

#include <windows.h>

#include <algorithm>
#include <regex>

// Copies the pattern one character at a time and tracks whether it is inside a [...] class. Inside
// a class, escapes and characters pass through unchanged until the closing ']'.
std::wstring TranslateAtlPattern(const std::wstring& pattern) {
  std::wstring out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const wchar_t c = pattern[i];
    if (c == L'\\') {
      // A trailing backslash has nothing to escape, so the pattern cannot be translated.
      if (i + 1 >= pattern.size()) return L"";
      const wchar_t next = pattern[++i];
      if (in_class) {
        out += L'\\';
        out += next;
        continue;
      }
      switch (next) {
        case L'd': out += L"[0-9]"; break;
        // In this dialect \w means a run of letters and \z a run of digits, not a single
        // character.
        case L'w': out += L"[a-zA-Z]+"; break;
        case L'h': out += L"[0-9a-fA-F]"; break;
        case L'a': out += L"[a-zA-Z0-9]"; break;
        case L'c': out += L"[a-zA-Z]"; break;
        case L'b': out += L"[ \\t]"; break;
        case L'z': out += L"[0-9]+"; break;
        default:
          out += L'\\';
          out += next;
      }
      continue;
    }
    if (in_class) {
      if (c == L']') in_class = false;
      out += c;
      continue;
    }
    switch (c) {
      case L'[': in_class = true; out += c; break;
      // Braces become the capturing groups; for example "max-age={\z}" turns into
      // "max-age=([0-9]+)", and AtlRegexGroups reads group 1.
      case L'{': out += L'('; break;
      case L'}': out += L')'; break;
      case L'(': out += L"(?:"; break;  // plain parentheses do not capture in this dialect
      case L'!': return L"";              // negation has no equivalent here
      default: out += c;
    }
  }
  // An unclosed class is refused instead of being passed on to fail in the regex compiler.
  return in_class ? L"" : out;
}

std::vector<std::wstring> AtlRegexGroups(const std::wstring& pattern, const std::wstring& text) {
  std::vector<std::wstring> groups;
  if (pattern.empty() || text.empty()) return groups;
  const std::wstring translated = TranslateAtlPattern(pattern);
  if (translated.empty()) return groups;
  std::wregex expression;
  try {
    expression.assign(translated, std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    return groups;
  }
  // A pattern without any group has nothing to collect.
  if (expression.mark_count() == 0) return groups;

  auto same_text = [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                  TRUE) == CSTR_EQUAL;
  };
  auto begin = text.cbegin();
  std::wsmatch match;
  while (begin != text.cend() && std::regex_search(begin, text.cend(), match, expression)) {
    const std::wstring group = match[1].str();
    // The duplicate test uses CompareStringOrdinal with case ignored and scans every held group.
    if (std::none_of(groups.begin(), groups.end(), [&](const std::wstring& held) { return same_text(held, group); })) {
      groups.push_back(group);
    }
    // An empty match would find itself again; step past it.
    if (match[0].length() != 0) {
      begin = match[0].second;
    } else if (match[0].second == text.cend()) {
      break;
    } else {
      begin = std::next(match[0].second);
    }
  }
  return groups;
}

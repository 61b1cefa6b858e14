#pragma once
// Header parsing for the WinHTTP client: the small regular-expression dialect it was written
// in (braces mark a group, \d and \w abbreviations), over the standard library's engine.

#include <string>
#include <vector>

// Matches `pattern` repeatedly over `text`, each search starting where the previous match
// ended, and collects the text of the first group of each match, skipping texts already held
// (compared without regard to case). Empty for an empty pattern or text, or a bad pattern.
std::vector<std::wstring> AtlRegexGroups(const std::wstring& pattern, const std::wstring& text);

// The dialect translated to ECMAScript syntax; empty when it cannot be translated.
std::wstring TranslateAtlPattern(const std::wstring& pattern);

#pragma once
// Small text helpers, dotted-version comparison and the retry routine.

#include <cstdint>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

bool ContainsIgnoreCase(const std::wstring& haystack, const std::wstring& needle);
bool ContainsIgnoreCase(const std::wstring& haystack, const wchar_t* needle);
bool StartsWith(const std::wstring& text, const std::wstring& prefix);
// Equal apart from the letter case of ASCII letters (hex digests, header names).
bool EqualNoCase(std::string_view a, std::string_view b);

// Replaced text is not searched again. An empty pattern leaves the source unchanged.
std::wstring ReplaceAll(const std::wstring& source, const std::wstring& pattern, const std::wstring& replacement);
std::wstring ReplaceAll(const std::wstring& source, const wchar_t* pattern, const wchar_t* replacement);
std::string ReplaceAll(const std::string& source, const std::string& pattern, const std::string& replacement);
std::string ReplaceAll(const std::string& source, const char* pattern, const char* replacement);

// An empty text gives no pieces; an empty separator gives the text as its only piece.
std::vector<std::wstring> SplitString(const std::wstring& text, const std::wstring& separator);

// A path split at its last `\` or `/`: the folder is what stands before it (empty when there is
// none; "C:\x" gives "C:", not the drive's root "C:\"), the name what stands after it (the whole
// text when there is none; empty after a trailing separator).
std::wstring FolderOfPath(std::wstring_view path);
std::wstring NameOfPath(std::wstring_view path);

// -1, 0 or 1 comparing dotted numbers part by part over a's parts; a part that is a number
// beats one that is not, and a part missing from b counts as not a number.
int32_t CompareVersion(const std::wstring& a, const std::wstring& b);

// A version number as the product writes them, safe to use as a folder name: two to four
// parts of one to nine ASCII digits, joined by single dots ("3.0.91.0"). Nothing else: no sign,
// space, separator, letter or empty part.
bool IsDottedVersion(std::wstring_view text);
bool IsDottedVersion(std::string_view text);

// Calls `action` up to `attempts` times, sleeping `interval_ms` after each failure.
bool RetryUntil(const std::function<bool()>& action, int attempts, int interval_ms);
// The same with the pause given (tests pass one that does not sleep).
bool RetryUntil(const std::function<bool()>& action, int attempts, int interval_ms,
                const std::function<void(std::chrono::milliseconds)>& pause);

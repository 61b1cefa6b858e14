#pragma once
// The program's registry conventions in one place: text is REG_SZ, numbers are REG_QWORD,
// a value of any other type counts as absent, and reads fall back to the caller's default.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// The largest text RegGetString reads, in bytes with the terminator (512 Ki UTF-16 units). The
// longest values the program reads are a path (at most 32,767 units), the plain-text
// `InstallSource` (16 KiB) and the IPC statistics (about 120 units a key, at most some
// thousand keys): a longer value is no value of the program's and counts as absent.
inline constexpr DWORD kMaxRegStringBytes = DWORD{1} << 20;

// A value longer than kMaxRegStringBytes, like one of another type, gives the default.
std::wstring RegGetString(HKEY root, const std::wstring& key, const std::wstring& name,
                          const std::wstring& default_value);
uint64_t RegGetQword(HKEY root, const std::wstring& key, const std::wstring& name, uint64_t default_value);
bool RegSetString(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& value);
bool RegSetQword(HKEY root, const std::wstring& key, const std::wstring& name, uint64_t value);
// Always the machine hive.
bool RegHasQword(const std::wstring& key, const std::wstring& name);
// Always the user hive; a key or value that does not exist counts as deleted.
bool RegDeleteValues(const std::wstring& key, const std::vector<std::wstring>& names);
// Deletes the key and every subkey; an empty key is refused (it would name the whole hive).
bool RegDeleteTreeRecursive(HKEY root, const std::wstring& key);

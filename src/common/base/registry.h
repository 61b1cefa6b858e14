#pragma once
// The program's registry conventions in one place: text is REG_SZ, numbers are REG_QWORD,
// a value of any other type counts as absent, and reads fall back to the caller's default.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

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

#pragma once
// Checks on paths built from outside names (app ids, picture names, a chosen folder).

#include <optional>
#include <string>

// base joined with relative, lexically normalised; empty when relative is absolute, names a
// drive or the result does not stay strictly inside base.
std::optional<std::wstring> JoinUnder(const std::wstring& base, const std::wstring& relative);

// An app id that may name a folder or file: [A-Za-z0-9._-], 1 to 256 characters, not "." or "..".
bool IsPlainAppId(const std::string& app_id);

// "X:\..." with a letter drive: the only form of a folder the install may be put in.
bool IsDriveFolder(const std::wstring& folder);

#pragma once
// The product's entry in Windows' list of installed programs, and the URL protocol that is
// registered with it.

#include <string>

inline constexpr wchar_t kUninstallRoot[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr wchar_t kUninstallPublisher[] = L"Pelkrow";

// One entry under HKLM's Uninstall key; true only when all five values were written. A display
// version that is not a dotted version (IsDottedVersion) is not written (logged, false): an
// earlier one stays.
bool WriteUninstallRegistry(const std::wstring& name, const std::wstring& uninstall_command,
                            const std::wstring& icon_path, const std::wstring& display_name,
                            const std::wstring& display_version, const std::wstring& publisher);

// The full product's entry "Corvane", or the engine's "Corvane-ms"; then the URL protocol.
// Results are not looked at: the install does not fail on them.
void WriteUninstallEntry(const std::wstring& version, bool engine_only);

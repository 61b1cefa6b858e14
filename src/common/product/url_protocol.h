#pragma once
// Registers a URL scheme so that the shell starts `program` with the whole URL.

#include <string>

// Where the scheme's key is written, under HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kUrlProtocolClassesKey[] = L"Software\\Classes";

// true only when every registry write succeeded; later writes run after a failed one.
bool RegisterUrlProtocol(const std::wstring& scheme, const std::wstring& description, const std::wstring& program);

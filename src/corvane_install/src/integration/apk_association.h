#pragma once
// Opening an ".apk" file in the Explorer hands it to the store's launcher for a local install.
// Written for the current user and for the machine; the shell is told when ".apk" itself
// changed hands.

#include <windows.h>

#include <functional>
#include <string>

#include "base/seam.h"

inline constexpr wchar_t kApkProgId[] = L"Corvane.apk";

// False when any write failed, or when the client type is neither 0 nor 2 (nothing written).
bool RegisterApkAssociation();
// Makes "Software\Classes\.apk" under `root` name `prog_id`; sets `changed` when it wrote.
bool EnsureApkProgId(HKEY root, const std::wstring& prog_id, bool& changed);
std::wstring GetApkIconPath();
// The launcher's path in quotes, then its arguments with "%1" for the opened file.
std::wstring MakeApkOpenCommand();

// Tells the shell that an association changed; tests count the calls.
extern base::Seam<std::function<void()>> g_association_changed_notify;

#pragma once
// Folders that an elevated process writes into and then loads or runs from: owned by the
// administrators, with a protected list that grants access only to them and the system, so
// no other user can add, change or swap anything inside.

#include <windows.h>

#include <string>

#include "base/scoped_handle.h"

namespace base {

// Makes `folder` (creating it when missing; its parent must exist) administrators-and-system
// only. A folder that was there before is taken over: its owner and list are replaced, on a
// handle opened without following links. A link, or a file, at the name is refused
// (ERROR_CANT_ACCESS_FILE). 0 on success, else a Win32 error.
// With `held`, the folder stays open without delete sharing on success: while the handle
// lives, neither it nor a folder above it can be renamed or replaced.
DWORD SecureAdminFolder(const std::wstring& folder, ScopedHandle* held = nullptr);

// Like SecureAdminFolder, but only a folder made by this call is accepted: anything already at
// the name fails with ERROR_ALREADY_EXISTS.
DWORD CreateAdminFolder(const std::wstring& folder, ScopedHandle* held = nullptr);

// A folder under the user's own temp that this process fills and then reads, or hands to an
// elevated child. When the process is elevated it is made as SecureAdminFolder does, so that no
// process of the user can plant a link or swap a file in it; else it is a plain folder of the
// user's (nothing would be gained there). Either way a link at the name is refused, what the
// folder held before is removed without following links (what cannot be removed is left), and
// on success the folder stays held as SecureAdminFolder holds it. The parent must exist.
// 0 on success, else a Win32 error.
DWORD PrepareFilledFolder(const std::wstring& folder, ScopedHandle* held);

// Whether the folder behind `folder` is owned by the administrators and its protected list
// grants access to nobody but them and the system. False also when the system keeps no
// security for files (there is nothing to read back).
bool IsAdminOnlyFolder(HANDLE folder);

}  // namespace base

#pragma once
// Where the process looks for libraries loaded by name.

#include <windows.h>

namespace base {

// Makes System32 the only folder searched for libraries loaded later without a full path (or
// with a full path, for their own imports): not the executable's folder, which for a
// downloaded installer is the user's Downloads, nor the current folder or PATH. Process-wide
// and for good. Returns ERROR_SUCCESS, or the system's error code (ERROR_PROC_NOT_FOUND on a
// Windows 7 without the update that brought the call).
DWORD LimitLibrarySearchToSystem32();

// Loads the system library `name`, a bare file name such as "version.dll", by its full path
// in System32, so that no folder of the search order is ever looked at, whether or not the
// search was limited yet and whatever the Windows version. Null with the system's error (or
// ERROR_INVALID_NAME for a name that is not a bare file name) when it cannot.
HMODULE LoadSystemLibrary(const char* name);

}  // namespace base

#pragma once
// Writing the archive library out of the program's own resources, where it is stored
// gzip-compressed (resource CUSTOM 103). The elevated installer
// loads it, so it goes into a folder that only administrators and the system may change, is
// compared with the resource's bytes after writing, and stays open (read sharing only) so
// that it cannot be swapped before or while it is loaded.

#include <windows.h>

#include <string>

#include "base/scoped_handle.h"

inline constexpr int kArchiveLibraryResourceId = 103;
inline constexpr wchar_t kArchiveLibraryResourceType[] = L"CUSTOM";

// 0 on success, else a Win32 error (ERROR_INVALID_DATA for a resource that does not inflate
// whole). On success `held` is a read handle to `dll_path` that
// denies writing, renaming and deleting to everyone else.
DWORD ReleaseArchiveLibrary(HMODULE module, const std::wstring& dll_path, base::ScopedHandle* held);

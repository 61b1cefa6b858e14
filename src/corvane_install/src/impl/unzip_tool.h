#pragma once
// Writing the archive library out of the program's own resources, where it is stored
// gzip-compressed (resource CUSTOM 103). The elevated installer
// loads it, so it goes into a folder made afresh that only administrators and the system may
// change, is compared with the resource's bytes after writing, and stays open (read sharing
// only) so that it cannot be swapped before or while it is loaded.

#include <windows.h>

#include <string>

#include "base/scoped_handle.h"

inline constexpr int kArchiveLibraryResourceId = 103;
inline constexpr wchar_t kArchiveLibraryResourceType[] = L"CUSTOM";

// The library as written out: its path, the file held (read sharing only: nobody can write,
// rename or delete it) and its folder held (no delete sharing).
struct ReleasedLibrary {
  std::wstring path;
  base::ScopedHandle file;
  base::ScopedHandle folder;
};

// Writes the library under the file name of `dll_path` into a folder made afresh for
// administrators and the system only, "<stem of the name>.<unique>", under
// GetPrivateFoldersParent (the folder of `dll_path` when not elevated). 0 on success, else a
// Win32 error (ERROR_INVALID_DATA for a resource that does not inflate whole or a copy that
// does not read back); on failure nothing is left behind.
DWORD ReleaseArchiveLibrary(HMODULE module, const std::wstring& dll_path, ReleasedLibrary* out);

// Lets the library go and removes its folder.
void DiscardArchiveLibrary(ReleasedLibrary* library);

#pragma once
// File work in folders that other users can write, done by a process that may be elevated.
// Nothing here follows a symbolic link or junction: what a path names is looked at as it
// stands, and a delete removes a link itself, never what it points to. (std::filesystem cannot
// be used for this with our toolchain: it does not see links on Windows.)

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/held_chain.h"
#include "base/scoped_handle.h"
#include "base/seam.h"

namespace base {

// What is at `path`, without following a link: 0 when nothing readable is there, else its
// attributes (never 0).
DWORD PathAttributesNoFollow(const std::wstring& path);
inline bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
inline bool IsPlainFolder(DWORD a) { return a && (a & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(a); }
inline bool IsPlainFile(DWORD a) { return a && !(a & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(a); }

// Opens what `path` names itself (a link is opened as the link, a folder as a folder) and
// writes its attributes to `attributes`. An invalid handle when it cannot be opened.
ScopedHandle OpenNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD* attributes);
// The same for the one name `name` in the folder `parent` holds (whose path with the name is
// `path`, for the attributes' seam): looked up there and nowhere else, so what opens lies in
// that folder, on its volume. Invalid on failure, with the system's error in *error
// (ERROR_BAD_PATHNAME for a name that is not one plain name).
ScopedHandle OpenNoFollowIn(HANDLE parent, const std::wstring& name, const std::wstring& path, DWORD access,
                            DWORD share, DWORD* attributes, DWORD* error);

struct TreeLimits {
  int max_depth = 64;                 // folder levels below the top that are entered
  uint32_t max_entries = 0xFFFFFFFF;  // entries looked at before the delete gives up
};

// Removes `path` and, when it is a plain folder, everything in it. A link met anywhere (also
// `path` itself) is removed as a link and never entered. Each folder is held open while its
// contents go, so it cannot be swapped for a link half-way. Errors are skipped over; answers
// whether nothing is left at `path`.
bool RemoveTreeNoFollow(const std::wstring& path, const TreeLimits& limits = {});

// Removes every entry in `folder` the way RemoveTreeNoFollow does, except the one named
// `keep` (letter case ignored; empty keeps nothing). Answers whether only that is left.
bool EmptyFolderNoFollow(const std::wstring& folder, const std::wstring& keep = L"");

// g_link_attributes (base/held_chain.h) tells the file work here what an entry is, too.

}  // namespace base

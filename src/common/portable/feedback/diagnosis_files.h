#pragma once
// File work of the diagnosis collector, which may run elevated over folders that other users
// can write. Nothing here follows a symbolic link or junction: the walk never enters or reports
// one, a copy refuses a source that is one, and a delete removes the link itself.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/seam.h"

namespace diagnosis {

struct WalkLimits {
  int max_depth = 16;             // folder levels below the root that are entered
  uint32_t max_entries = 100000;  // entries looked at before the walk gives up
};

// Calls `visit` for every file and folder below `root` (not the root itself), parents before
// their contents, in listing order. The root is not walked when it is a link. `visit` answers
// false to end the walk. Entries beyond the limits are not looked at.
using WalkVisitor = std::function<bool(const std::wstring& path, const std::wstring& name, bool is_folder)>;
void WalkTreeNoFollow(const std::wstring& root, const WalkVisitor& visit, const WalkLimits& limits = {});

// Entries directly in `folder` (one level), links left out.
void ListFolderNoFollow(const std::wstring& folder, const WalkVisitor& visit);

// What is at `path`, without following a link: 0 nothing readable, else its attributes.
DWORD PathAttributesNoFollow(const std::wstring& path);
inline bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
inline bool IsPlainFolder(DWORD a) { return a && (a & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(a); }
inline bool IsPlainFile(DWORD a) { return a && !(a & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(a); }

// Copies at most the last `max_bytes` of the plain file `source` to the new file `target`.
// Never overwrites. Answers the bytes written, or -1 when nothing was copied.
int64_t CopyFileTail(const std::wstring& source, const std::wstring& target, uint64_t max_bytes);

// Removes `path` and, when it is a plain folder, everything in it; links are removed as links.
// Bounded like the walk. Answers whether nothing is left at `path`.
bool RemoveTreeNoFollow(const std::wstring& path, const WalkLimits& limits = {});

// How the walk learns an entry's attributes from its listing; tests mark entries as links on
// systems that cannot make them.
using EntryAttributes = std::function<DWORD(const std::wstring& path, DWORD listed)>;
extern base::Seam<EntryAttributes> g_entry_attributes;

}  // namespace diagnosis

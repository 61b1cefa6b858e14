#pragma once
// File work of the diagnosis collector, which may run elevated over folders that other users
// can write. Nothing here follows a symbolic link or junction: the walk never enters or reports
// one and a copy refuses a source that is one. Entries are reported through
// base::g_link_attributes, so tests mark links for the walk, the copy and the delete at once.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/no_follow_tree.h"
#include "base/scoped_handle.h"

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

// The no-follow file helpers every caller of the collector uses too.
using base::IsLink;
using base::IsPlainFile;
using base::IsPlainFolder;
using base::PathAttributesNoFollow;
using base::RemoveTreeNoFollow;

// The plain file `source` opened for reading without following a link (null when it is none),
// with its size; for a source read with other rights than the copy is written with.
base::ScopedHandle OpenPlainFileNoFollow(const std::wstring& source, uint64_t* size);
// Copies at most the last `max_bytes` of the open file `in` (of `size` bytes) into `out`, a new
// file the caller made and holds. Answers the bytes written, or -1 on a failed write.
int64_t CopyOpenFileTail(HANDLE in, uint64_t size, HANDLE out, uint64_t max_bytes);

}  // namespace diagnosis

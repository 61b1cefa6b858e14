#pragma once
// Emptying a component's unpack folder before it is unpacked again.

#include <windows.h>

#include <string>

#include "base/seam.h"

// Deletes `folder` with everything in it. A link or junction met anywhere (also `folder`
// itself) is removed as a link; what it points to is never entered. Errors are skipped over;
// answers whether the folder is gone.
bool RemoveTreeNoFollow(const std::wstring& folder);

// How the delete learns what a path is; tests report links on systems that cannot make them.
using TreeAttributesQuery = DWORD(WINAPI*)(LPCWSTR path);
extern base::Seam<TreeAttributesQuery> g_tree_attributes;

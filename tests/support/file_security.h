#pragma once
// Whether this system keeps the security of files: wine does not always, and then a folder's
// list cannot be read back. Tests check admin-only folders only where this answers true.

#include <string>

#include "base/admin_folder.h"
#include "scratch.h"

namespace test {

inline bool FileSecurityIsKept() {
  ScratchDir scratch(L"acl");
  base::ScopedHandle held;
  return base::CreateProtectedFolder((scratch / L"probe").wstring(), base::FolderRights::kAdminOnly, &held) == ERROR_SUCCESS &&
         base::IsAdminOnlyFolder(held.get());
}

}  // namespace test

#pragma once
// Opening the log file in the user's temp from an elevated process. The user can create,
// rename and replace anything there, so the folders from the temp folder down are opened
// without following a link or junction, refused when they are one, and held without delete
// sharing for as long as the log is open: none of them can be renamed away and swapped for a
// link once checked. The file is then opened by name in the last of them, itself without
// following a link, and judged on its handle.

#include <windows.h>

#include <string>
#include <vector>

#include "base/scoped_handle.h"

namespace log_file {

// The held folders of the log; empty until Open succeeds.
class HeldFolders {
 public:
  // Opens `base` and then each of `parts` below it, creating the missing ones. A plain file
  // where a folder belongs is removed first (a crashed run or a stray copy may leave one). A
  // link or junction anywhere, or a folder that is not where its path says (the system names it
  // elsewhere), fails the open. 0 on success, else a Win32 error; nothing is held then.
  DWORD Open(const std::wstring& base, const std::vector<std::wstring>& parts);

  // Opens (creating when missing) `name` in the last held folder for writing; with `truncate`
  // it starts empty, else every write appends. Refused (ERROR_CANT_ACCESS_FILE) when it is a
  // link, a folder, has more than one name, or is not in the held folder. Invalid on failure,
  // with the error in GetLastError().
  base::ScopedHandle OpenFile(const std::wstring& name, bool truncate) const;

  const std::wstring& path() const { return path_; }
  bool held() const { return !chain_.empty(); }
  void Release();

 private:
  std::vector<base::ScopedHandle> chain_;  // from the base folder down
  std::wstring path_;        // the last folder, as given
  std::wstring final_path_;  // the last folder, as the system names it
};

}  // namespace log_file

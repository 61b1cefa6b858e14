#pragma once
// A chain of folders in a place other users can write (the user's temp, the desktop), held
// from a top folder down for as long as it is used. The top is opened by its path without
// following a link at it; every level below, and every file or folder made, opened or removed
// in the last level, is opened relative to the held handle of the level above it, by one name,
// without following a junction or symbolic link. Nothing is ever reached by a path that a
// user could re-point half-way: a junction planted at a middle level fails the chain instead
// of leading an elevated process elsewhere. Each level is held without delete sharing, so none
// can be renamed away and swapped while held.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/entry_guard.h"
#include "base/scoped_handle.h"
#include "base/seam.h"

namespace base {

// How the file work learns what an entry is (its path, the attributes the system reported);
// tests mark entries as links on systems that cannot make them. Asked after g_entry_facts.
using LinkAttributes = std::function<DWORD(const std::wstring& path, DWORD reported)>;
extern Seam<LinkAttributes> g_link_attributes;

// Told of every folder HeldFolderChain makes (its path, the descriptor it was made with);
// tests record them, the program does nothing.
using FolderMadeNotice = std::function<void(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor)>;
extern Seam<FolderMadeNotice> g_folder_made;

// The names in the open folder `folder` (opened with FILE_LIST_DIRECTORY), at most `limit`,
// "." and ".." left out; what the system lets be read when it fails part-way.
std::vector<std::wstring> ListFolder(HANDLE folder, size_t limit);

class HeldFolderChain {
 public:
  // What Open found and did on the way, for the caller's log (this library writes none).
  struct Repairs {
    std::vector<std::wstring> removed_files;  // plain files that stood where a level belongs
  };

  // Opens `top` and then each of `parts` below it (a part may hold backslashes: each piece is
  // a level), making the missing ones when `create`. A plain file where a level belongs is
  // removed first (a crashed run or a stray copy may leave one) and reported in `repairs`. A
  // link at any level, a level that is not a folder, or a name that is not one plain name fails
  // the open. 0 on success, else a Win32 error (ERROR_CANT_ACCESS_FILE for a link, the file
  // system's own error otherwise); nothing is held then.
  DWORD Open(const std::wstring& top, const std::vector<std::wstring>& parts, bool create = true,
             Repairs* repairs = nullptr);

  // Open of the existing folder that holds the file `path` (no level made), and the file's
  // name in it in `name`. ERROR_BAD_PATHNAME when the path names no file in a folder;
  // ERROR_PATH_NOT_FOUND when the folder is missing.
  DWORD OpenFolderOf(const std::wstring& path, std::wstring* name);

  // Open for a whole path: from its root ("C:\\" or "\\\\server\\share") down to `folder`, every
  // level judged as Open judges the levels below the top.
  DWORD OpenFromRoot(const std::wstring& folder, bool create, Repairs* repairs = nullptr);

  // What OpenFromRoot tells its judge of each level that was there before it (a level it made
  // is not asked: it was made in the held level above, with the rights given).
  struct FoundLevel {
    const std::wstring& path;
    HANDLE handle;      // held while judged, and after
    DWORD attributes;   // as the system (or the link seam) reports them
    bool root;          // the volume's root
    bool last;          // the folder itself
  };
  // 0 to go on; any other value ends the open with that error.
  using LevelJudge = std::function<DWORD(const FoundLevel& level)>;

  // OpenFromRoot that judges and makes as it goes, over `levels` as the folder rule reads a path
  // (base::ReadFolderLevels: a volume's root, then each level the one above and one plain name),
  // never over a caller's text, so what is made is what the path later reaches; levels not so
  // joined: ERROR_BAD_PATHNAME, nothing opened. Each level that is there is opened relative
  // to the held level above and handed to `judge` on that handle, before anything is made in it;
  // each missing one is made there with `made_with` (null: inherited rights) in the step that
  // opens it. So what was judged is what is held and what the made levels lie in, and nothing is
  // made or opened by a path a user could re-point meanwhile. A file, a link or a judge's refusal
  // ends it; nothing is held then (what was made stays).
  DWORD OpenFromRoot(const std::vector<std::wstring>& levels, PSECURITY_DESCRIPTOR made_with, const LevelJudge& judge);

  // Opens `name` in the last level for writing, creating it when missing; with `truncate` it
  // starts empty, else every write appends. Refused (ERROR_CANT_ACCESS_FILE) when it is a link,
  // a folder or has more than one name. Invalid on failure, with the error in GetLastError().
  ScopedHandle OpenFile(const std::wstring& name, bool truncate) const;

  // Makes the file `name` in the last level (it must not exist: nothing standing at the name,
  // a link too, is opened) and opens it for writing. Invalid on failure, with the error in
  // GetLastError().
  ScopedHandle CreateNewFile(const std::wstring& name) const;

  // Makes the file `name` in the last level (it must not exist) and writes `bytes` into it.
  // 0, or a Win32 error.
  DWORD WriteNewFile(const std::wstring& name, std::string_view bytes) const;

  // Makes the folder `name` in the last level (nothing may stand at the name) with
  // `descriptor` (null: inherited rights) and holds it; 0 or a Win32 error.
  DWORD CreateFolder(const std::wstring& name, PSECURITY_DESCRIPTOR descriptor, ScopedHandle* held) const;

  // Goes one level down into `name` (made when missing and `create`), judged as Open judges a
  // level; the chain is unchanged on failure.
  DWORD Descend(const std::wstring& name, bool create, Repairs* repairs = nullptr);

  // Removes `name` in the last level and, when it is a plain folder, everything in it; a link
  // met anywhere is removed as a link and never entered, and an entry another process holds
  // without delete sharing stays. Whether nothing is left at the name.
  bool RemoveTree(const std::wstring& name) const;

  // What stands at `name` in the last level, opened as itself; nothing when nothing is there.
  std::optional<EntryFacts> Facts(const std::wstring& name) const;

  // The names in the last level (at most `limit`), "." and ".." left out.
  std::vector<std::wstring> List(size_t limit = 4096) const;

  // Open for a folder already held as `top` (a copy of its handle is held): `top_path` names it
  // for the log and the link seam only, and is never opened.
  DWORD OpenBelow(HANDLE top, const std::wstring& top_path, const std::vector<std::wstring>& parts, bool create);

  // Opens the existing file `name` in the last level for `access`, as itself: refused
  // (ERROR_CANT_ACCESS_FILE) when it is a link, a folder or has more than one name. Invalid on
  // failure, with the error in GetLastError().
  ScopedHandle OpenExistingFile(const std::wstring& name, DWORD access, DWORD share) const;

  // Makes the file `name` in the last level (nothing may stand at the name, a link neither)
  // and opens it for `access` with `share`. Invalid on failure, with the error in GetLastError().
  ScopedHandle CreateNewFile(const std::wstring& name, DWORD access, DWORD share) const;

  // Removes the file at `name` in the last level, or a link there as itself (never what it
  // points to); a folder stays. Whether nothing is left at the name.
  bool RemoveFile(const std::wstring& name) const;
  // RemoveFile with its reason: 0 when nothing is left at the name, ERROR_DIRECTORY when a
  // folder stands there (it stays), else the system's error.
  DWORD RemoveFileOrLink(const std::wstring& name) const;

  // Renames the plain file `from` in the last level to `to` there (one name each); with
  // `replace` a file or link at `to` is replaced as itself. A link or folder at `from` is
  // refused (ERROR_CANT_ACCESS_FILE). 0, or a Win32 error.
  DWORD Rename(const std::wstring& from, const std::wstring& to, bool replace) const;

  HANDLE folder() const { return chain_.empty() ? nullptr : chain_.back().get(); }
  const std::wstring& path() const { return path_; }
  bool held() const { return !chain_.empty(); }
  void Release();

 private:
  std::vector<ScopedHandle> chain_;  // from the top down
  std::wstring path_;                // the last level, as given
};

// Whether `name` is one plain name in a folder: not empty, no separator, no stream, not a dot
// name.
bool IsSingleName(const std::wstring& name);

// NtCreateFile of `name` relative to the folder `root` holds, where it must be one name
// (IsSingleName), or, with no root, of `name` as a full native path ("\??\C:\a"). The call
// waits for its I/O and allows the identification level only (whatever answers the open cannot
// act as this process); the options are otherwise the caller's, so a link is followed unless
// they say not to. Invalid on failure, with the system's error in *error (ERROR_BAD_PATHNAME for a
// name that does not fit the root).
ScopedHandle NtOpenEntry(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                         ULONG options, PSECURITY_DESCRIPTOR descriptor, DWORD* error);

// Removes `name` in the folder held by `parent` (whose path, for the link seam and the
// report, is `parent_path`) as HeldFolderChain::RemoveTree does.
bool RemoveTreeAt(HANDLE parent, const std::wstring& parent_path, const std::wstring& name);

// Makes the folder `name` in the folder `parent` holds (nothing may stand at the name) with
// `descriptor`, opened also for delete, so that RemoveHeldEntry can remove it by this handle.
DWORD CreateFolderAt(HANDLE parent, const std::wstring& name, PSECURITY_DESCRIPTOR descriptor, ScopedHandle* held);

// Gives the entry `held` (opened for delete) the name `name` in the folder `root` holds, one
// plain name looked up there and nowhere else; with `replace` what stands at the name is
// replaced as itself (a link there is never followed; a folder is not replaced). 0, or a
// Win32 error.
DWORD RenameHeldEntry(HANDLE held, HANDLE root, const std::wstring& name, bool replace);

// Removes the entry `held` (opened for delete) is open on, under whatever name it has now; an
// empty folder or a file. Whether the removal was accepted.
bool RemoveHeldEntry(HANDLE held);

}  // namespace base

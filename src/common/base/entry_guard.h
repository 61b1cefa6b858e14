#pragma once
// Opening files and folders that other users can create or replace, as an elevated process
// must: the entry itself is opened, never what a junction or symbolic link there points to,
// and what was opened is judged on the handle (link, hard link, owner), so a name swapped
// after the check cannot change what is read or written.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "base/scoped_handle.h"
#include "base/seam.h"

namespace base {

struct EntryFacts {
  DWORD attributes = 0;
  DWORD links = 0;  // hard links of a file
};

// What the file system says about an opened entry; nothing when it cannot be read. Tests put
// answers Wine cannot give (it makes no working links) in place.
using EntryFactsQuery = std::function<std::optional<EntryFacts>(HANDLE entry)>;
extern Seam<EntryFactsQuery> g_entry_facts;

// The owner of an opened entry as a string SID ("S-1-5-32-544"); nothing when unreadable.
// Wine gives every file the user's own SID and enforces no ACL, so tests answer for it.
using EntryOwnerQuery = std::function<std::optional<std::wstring>(HANDLE entry)>;
extern Seam<EntryOwnerQuery> g_entry_owner;

// CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT (and FILE_FLAG_BACKUP_SEMANTICS, so folders
// open too). Invalid on failure, with the error in GetLastError().
ScopedHandle OpenEntryNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                               DWORD attributes = FILE_ATTRIBUTE_NORMAL, SECURITY_ATTRIBUTES* security = nullptr);

// A junction or symbolic link, a file with more than one name, or an entry whose facts cannot
// be read: all of these are refused by the callers.
bool IsLinkOrUnknown(HANDLE entry);
bool IsFolderEntry(HANDLE entry);

// The owner of an opened entry, as the system reads it (no seam): 0, or a Win32 error.
DWORD ReadOwnerSid(HANDLE entry, std::wstring* sid);

// The local system, the Administrators group and TrustedInstaller (the owner of the system's
// own folders); an ordinary user can own none of them.
bool IsTrustedOwnerSid(const std::wstring& sid);
bool HasTrustedOwner(HANDLE entry);

}  // namespace base

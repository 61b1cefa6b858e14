#pragma once
// Shell links (.lnk files) in a user's own folders (the desktop, the Start menu), written and
// removed by a process that may be elevated. The folder's path comes from the user's settings
// and every level of it is the user's to change: the folder is held from its drive root down,
// each level opened relative to the one above without following a link (base::HeldFolderChain),
// and the file is written or removed by its one name in the held folder. A junction anywhere on
// the way fails the call; it never sends the write or the delete elsewhere.

#include <windows.h>
#include <unknwn.h>

#include <string>

namespace base {

// Writes the shell link `link` (any object with IPersistStream, as CLSID_ShellLink is) as the
// file `name` in `folder`. A plain file of that name is replaced; a link or a folder there
// refuses the write (HRESULT_FROM_WIN32(ERROR_CANT_ACCESS_FILE)). S_OK, or the failure.
HRESULT SaveShellLinkNoFollow(IUnknown* link, const std::wstring& folder, const std::wstring& name);

// Removes the file `name` in `folder` (a link there as a link, never what it points to). True
// when nothing is left at the name, also when nothing was there.
bool RemoveFileInFolderNoFollow(const std::wstring& folder, const std::wstring& name);

// Whether a plain file (no link, no folder) stands at `name` in `folder`, judged the same way.
bool PlainFileInFolder(const std::wstring& folder, const std::wstring& name);

}  // namespace base

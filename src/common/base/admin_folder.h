#pragma once
// Folders that an elevated process writes into and then loads or runs from. Each is made with
// its rights given at creation, in the same step that opens it (there is no moment in which it
// exists with other rights, or in which another folder could take its name), and held without
// delete sharing while it is used, so neither it nor a folder above it can be renamed or
// replaced. A folder that is already there is never taken over: only one that the
// administrators or the system own is used.

#include <windows.h>

#include <functional>
#include <string>

#include "base/scoped_handle.h"
#include "base/seam.h"

namespace base {

enum class FolderRights {
  kAdminOnly,     // the administrators and the system, nobody else
  kProgramFiles,  // as the program folders: the administrators and the system may change it, users read and run
  // kAdminOnly when this process is elevated; else the user's own folder with the rights it
  // would get anyway (a process of the user's gains nothing by protecting it from the user).
  kPrivate,
};

// The descriptor of the first two (owner the administrators, protected list, entries inherited
// by what is made inside), as security-descriptor text.
const wchar_t* FolderRightsText(FolderRights rights);

// Makes `folder` (its parent must exist) with the rights given at creation and opens it in the
// same step, held. Fails with ERROR_ALREADY_EXISTS when anything is at the name.
DWORD CreateProtectedFolder(const std::wstring& folder, FolderRights rights, ScopedHandle* held);

// Makes a folder of a name never used before, "<stem>.<32 hexadecimal digits>", in `parent`
// (which must exist), as CreateProtectedFolder does; its path goes to `made`.
DWORD CreateUniqueFolder(const std::wstring& parent, const std::wstring& stem, FolderRights rights, std::wstring* made,
                         ScopedHandle* held);

// A folder the product keeps, such as its install folder. Every missing folder from the drive
// down to `folder` is made with `rights` given at creation. The folders below `base` that are
// there already are the product's own (the maker's folder, the install folder, ...): each is used
// only when it is a plain folder owned by the administrators or the system, and then it gets
// the same rights; anything else fails with ERROR_INVALID_OWNER (a folder of another owner)
// or ERROR_CANT_ACCESS_FILE (a link or a file). `base` and the folders above it are left as
// they are. On success `folder` stays held. Where the volume keeps no owners at all (read back
// on a folder made here for the purpose), an existing folder cannot be judged and is used.
DWORD PrepareProductFolder(const std::wstring& base, const std::wstring& folder, FolderRights rights,
                           ScopedHandle* held);

// Makes each missing folder from the drive down to `folder` with `rights` given at creation;
// what is there already is left as it is (and judged when it is prepared as above).
DWORD CreateMissingFolders(const std::wstring& folder, FolderRights rights);

// The folder under which this process makes its private folders (the self-update's child, the
// archive library, pictures): when elevated, "<maker>\<name>" in the machine's program data,
// kept as PrepareProductFolder keeps a product folder, so that only administrators can add,
// rename or remove anything in it; else `user_fallback` (the user's own folder: nothing would be
// gained there). Made when missing. When a folder of another owner (or a link) stands at that
// name, a folder of a name never used before, "<maker>.<name>.<32 hexadecimal digits>", made for
// the administrators in program data, serves instead. The path, or empty with the error in `error`.
std::wstring PrivateFoldersParent(const std::wstring& maker_and_name, const std::wstring& user_fallback,
                                  DWORD* error);

// Whether the folder behind `folder` is owned by the administrators and its protected list
// grants access to nobody but them and the system. False also when the system keeps no
// security for files (there is nothing to read back).
bool IsAdminOnlyFolder(HANDLE folder);

// How folders are made and judged; tests record and replace these (the system under test may
// keep no file security at all).
struct FolderSecurityOps {
  // Makes `path` with `descriptor` and opens it in the same step; ERROR_ALREADY_EXISTS when
  // anything is at the name.
  std::function<DWORD(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor, ScopedHandle* held)> create;
  // The owner of the open folder at `path`, as SID text ("S-1-5-32-544").
  std::function<DWORD(const std::wstring& path, HANDLE folder, std::wstring* owner)> owner;
  // Gives the open folder at `path` (opened with the right to change its list) the
  // descriptor's protected list.
  std::function<DWORD(const std::wstring& path, HANDLE folder, PSECURITY_DESCRIPTOR descriptor)> set_rights;
  // Whether this process runs elevated; where program data lies.
  std::function<bool()> elevated;
  std::function<std::wstring()> program_data;

  static FolderSecurityOps System();
};
extern Seam<FolderSecurityOps> g_folder_security;

}  // namespace base

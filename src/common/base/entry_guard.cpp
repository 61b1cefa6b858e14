/*
 * Opens file entries without following reparse points and judges them by their attributes, link
 * count and owner. An entry counts as a link or unknown when its facts cannot be read, it is a
 * reparse point, or it is a file with more than one link. An owner is trusted only when it is
 * SYSTEM, Administrators or kTrustedInstallerSid, and an unreadable owner is never trusted. Both
 * checks read through the seams g_entry_facts and g_entry_owner.
 */
#include "base/entry_guard.h"

#include <aclapi.h>
#include <sddl.h>

#include "base/folder_trust.h"

namespace base {
namespace {

// The attributes and the link count alone: the whole record also carries the volume's serial,
// which under Wine costs a round trip to its mount manager (about 0.4 ms) at every entry looked at.
std::optional<EntryFacts> ReadEntryFacts(HANDLE entry) {
  FILE_BASIC_INFO basic = {};
  FILE_STANDARD_INFO standard = {};
  if (!::GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof(basic)) ||
      !::GetFileInformationByHandleEx(entry, FileStandardInfo, &standard, sizeof(standard))) {
    return std::nullopt;
  }
  return EntryFacts{basic.FileAttributes, standard.NumberOfLinks};
}

std::optional<std::wstring> ReadEntryOwner(HANDLE entry) {
  std::wstring owner;
  if (ReadOwnerSid(entry, &owner) != ERROR_SUCCESS) return std::nullopt;
  return owner;
}

}  // namespace

DWORD ReadOwnerSid(HANDLE entry, std::wstring* sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                        nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return error;
  // `owner` points into `descriptor`, so `held` must outlive the conversion below.
  ScopedLocalMemory held(descriptor);
  LPWSTR text = nullptr;
  // A descriptor without an owner gives ERROR_INVALID_OWNER.
  if (!owner) return ERROR_INVALID_OWNER;
  if (!::ConvertSidToStringSidW(owner, &text)) return ::GetLastError();
  ScopedLocalMemory held_text(text);
  *sid = text;
  return ERROR_SUCCESS;
}

Seam<EntryFactsQuery> g_entry_facts{&ReadEntryFacts};
Seam<EntryOwnerQuery> g_entry_owner{&ReadEntryOwner};

// The reparse-point flag opens a link itself rather than its target. Backup semantics is needed to
// open a folder at all.
ScopedHandle OpenEntryNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                               DWORD attributes, SECURITY_ATTRIBUTES* security) {
  // Should the name lead to a pipe, its server may learn who opened it but never act as this
  // process.
  return ScopedHandle(::CreateFileW(path.c_str(), access, share, security, disposition,
                                    attributes | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS |
                                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                    nullptr));
}

bool IsLinkOrUnknown(HANDLE entry) {
  const std::optional<EntryFacts> facts = g_entry_facts.Get()(entry);
  if (!facts) return true;
  if (facts->attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
  // The link count only marks files. A file with two hard links, for example, counts as a link.
  return !(facts->attributes & FILE_ATTRIBUTE_DIRECTORY) && facts->links > 1;
}

bool IsFolderEntry(HANDLE entry) {
  const std::optional<EntryFacts> facts = g_entry_facts.Get()(entry);
  // False when the facts cannot be read.
  return facts && (facts->attributes & FILE_ATTRIBUTE_DIRECTORY) && !(facts->attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool IsTrustedOwnerSid(const std::wstring& sid) {
  // The comparison is ordinal and ignores case.
  return ::CompareStringOrdinal(sid.c_str(), -1, L"S-1-5-18", -1, TRUE) == CSTR_EQUAL ||
         ::CompareStringOrdinal(sid.c_str(), -1, L"S-1-5-32-544", -1, TRUE) == CSTR_EQUAL ||
         ::CompareStringOrdinal(sid.c_str(), -1, kTrustedInstallerSid, -1, TRUE) == CSTR_EQUAL;
}

bool HasTrustedOwner(HANDLE entry) {
  const std::optional<std::wstring> owner = g_entry_owner.Get()(entry);
  return owner && IsTrustedOwnerSid(*owner);
}

}  // namespace base

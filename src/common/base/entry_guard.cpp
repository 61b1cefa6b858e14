#include "base/entry_guard.h"

#include <aclapi.h>
#include <sddl.h>

namespace base {
namespace {

std::optional<EntryFacts> ReadEntryFacts(HANDLE entry) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!::GetFileInformationByHandle(entry, &info)) return std::nullopt;
  return EntryFacts{info.dwFileAttributes, info.nNumberOfLinks};
}

std::optional<std::wstring> ReadEntryOwner(HANDLE entry) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  ScopedLocalMemory held(descriptor);
  LPWSTR text = nullptr;
  if (!owner || !::ConvertSidToStringSidW(owner, &text)) return std::nullopt;
  ScopedLocalMemory held_text(text);
  return std::wstring(text);
}

}  // namespace

Seam<EntryFactsQuery> g_entry_facts{&ReadEntryFacts};
Seam<EntryOwnerQuery> g_entry_owner{&ReadEntryOwner};

ScopedHandle OpenEntryNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                               DWORD attributes, SECURITY_ATTRIBUTES* security) {
  return ScopedHandle(::CreateFileW(path.c_str(), access, share, security, disposition,
                                    attributes | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool IsLinkOrUnknown(HANDLE entry) {
  const std::optional<EntryFacts> facts = g_entry_facts.Get()(entry);
  if (!facts) return true;
  if (facts->attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
  return !(facts->attributes & FILE_ATTRIBUTE_DIRECTORY) && facts->links > 1;
}

bool IsFolderEntry(HANDLE entry) {
  const std::optional<EntryFacts> facts = g_entry_facts.Get()(entry);
  return facts && (facts->attributes & FILE_ATTRIBUTE_DIRECTORY) && !(facts->attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool IsTrustedOwnerSid(const std::wstring& sid) { return sid == L"S-1-5-18" || sid == L"S-1-5-32-544"; }

bool HasTrustedOwner(HANDLE entry) {
  const std::optional<std::wstring> owner = g_entry_owner.Get()(entry);
  return owner && IsTrustedOwnerSid(*owner);
}

}  // namespace base

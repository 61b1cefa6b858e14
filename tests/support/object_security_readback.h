#pragma once
// Reads back the access list a named kernel object was given: its entries as (SID, rights).

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <utility>
#include <vector>

namespace test {

struct AllowedEntry {
  std::wstring sid;
  DWORD mask;
};

// The allow entries of the DACL of the object behind `handle` (opened with READ_CONTROL);
// `error` receives the system's error when it cannot be read. A null DACL gives no entries
// and error ERROR_INVALID_ACL.
inline std::vector<AllowedEntry> DaclEntries(HANDLE handle, DWORD* error) {
  std::vector<AllowedEntry> entries;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  *error = ::GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                             &descriptor);
  if (*error != ERROR_SUCCESS) return entries;
  if (!dacl) *error = ERROR_INVALID_ACL;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      entries.push_back({L"(not an allow entry)", 0});
      continue;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    LPWSTR sid = nullptr;
    if (::ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &sid)) {
      entries.push_back({sid, allowed->Mask});
      ::LocalFree(sid);
    }
  }
  ::LocalFree(descriptor);
  return entries;
}

enum class ObjectType { kMutex, kSemaphore, kMapping, kEvent };

// The allow entries of the named object `name` of `type`; `error` as above, or the open's.
inline std::vector<AllowedEntry> NamedObjectEntries(ObjectType type, const std::wstring& name, DWORD* error) {
  HANDLE handle = nullptr;
  switch (type) {
    case ObjectType::kMutex:
      handle = ::OpenMutexW(READ_CONTROL, FALSE, name.c_str());
      break;
    case ObjectType::kSemaphore:
      handle = ::OpenSemaphoreW(READ_CONTROL, FALSE, name.c_str());
      break;
    case ObjectType::kMapping:
      handle = ::OpenFileMappingW(READ_CONTROL, FALSE, name.c_str());
      break;
    case ObjectType::kEvent:
      handle = ::OpenEventW(READ_CONTROL, FALSE, name.c_str());
      break;
  }
  if (!handle) {
    *error = ::GetLastError();
    return {};
  }
  auto entries = DaclEntries(handle, error);
  ::CloseHandle(handle);
  return entries;
}

// Whether `entries` are exactly: SYSTEM and Administrators with full rights (as given, or as the
// system mapped them), OWNER RIGHTS with exactly `peer_mask`, then `session` with exactly
// `peer_mask`. An empty session: only the first three.
inline bool SharedObjectEntriesMatch(const std::vector<AllowedEntry>& entries, const std::wstring& session,
                                     DWORD peer_mask) {
  const auto full = [](DWORD mask) { return (mask & GENERIC_ALL) || (mask & STANDARD_RIGHTS_REQUIRED) == STANDARD_RIGHTS_REQUIRED; };
  const size_t expected = session.empty() ? 3 : 4;
  if (entries.size() != expected) return false;
  if (entries[0].sid != L"S-1-5-18" || !full(entries[0].mask)) return false;
  if (entries[1].sid != L"S-1-5-32-544" || !full(entries[1].mask)) return false;
  if (entries[2].sid != L"S-1-3-4" || entries[2].mask != peer_mask) return false;
  return session.empty() || (entries[3].sid == session && entries[3].mask == peer_mask);
}

}  // namespace test

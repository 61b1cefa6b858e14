#include "base/admin_folder.h"

#include <aclapi.h>
#include <sddl.h>

#include "base/no_follow_tree.h"
#include "base/system_helpers.h"

namespace base {
namespace {

// Owner administrators; protected list: full control for the system and the administrators,
// inherited by everything created inside.
constexpr wchar_t kAdminOnlySddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

DWORD MakeAdminFolder(const std::wstring& folder, bool take_over, ScopedHandle* held) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlySddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return ::GetLastError();
  }
  ScopedLocalMemory descriptor_owner(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  const bool created = ::CreateDirectoryW(folder.c_str(), &attributes) != 0;
  if (!created && (!take_over || ::GetLastError() != ERROR_ALREADY_EXISTS)) return ::GetLastError();

  // Opened without following a link and without delete sharing: what is checked and set is
  // what stays at the name. (The listing right is what makes the sharing count: the system
  // ignores the share mode of a handle that holds only attribute or security rights.)
  DWORD found = 0;
  ScopedHandle handle = OpenNoFollow(folder, FILE_LIST_DIRECTORY | READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &found);
  if (!handle) return ::GetLastError();
  if (!IsPlainFolder(found)) return ERROR_CANT_ACCESS_FILE;
  if (!created) {
    // It was there before: whoever made it may still own it, or may have given others rights.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
        !::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
      return ::GetLastError();
    }
    const DWORD error = ::SetSecurityInfo(
        handle.get(), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
        dacl, nullptr);
    if (error != ERROR_SUCCESS) return error;
  }
  if (held) *held = std::move(handle);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD SecureAdminFolder(const std::wstring& folder, ScopedHandle* held) { return MakeAdminFolder(folder, true, held); }

DWORD CreateAdminFolder(const std::wstring& folder, ScopedHandle* held) { return MakeAdminFolder(folder, false, held); }

DWORD PrepareFilledFolder(const std::wstring& folder, ScopedHandle* held) {
  ScopedHandle handle;
  if (IsProcessElevated()) {
    if (const DWORD error = SecureAdminFolder(folder, &handle); error != ERROR_SUCCESS) return error;
  } else {
    if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return ::GetLastError();
    DWORD found = 0;
    handle = OpenNoFollow(folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, &found);
    if (!handle) return ::GetLastError();
    if (!IsPlainFolder(found)) return ERROR_CANT_ACCESS_FILE;
  }
  EmptyFolderNoFollow(folder);
  *held = std::move(handle);
  return ERROR_SUCCESS;
}

bool IsAdminOnlyFolder(HANDLE folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  if (::GetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  ScopedLocalMemory descriptor_owner(descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision) || !(control & SE_DACL_PROTECTED)) return false;
  PSID system = nullptr, admins = nullptr;
  if (!::ConvertStringSidToSidW(L"SY", &system)) return false;
  ScopedLocalMemory system_owner(system);
  if (!::ConvertStringSidToSidW(L"BA", &admins)) return false;
  ScopedLocalMemory admins_owner(admins);
  if (!owner || !::EqualSid(owner, admins) || !dacl || dacl->AceCount == 0) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    PSID sid = &ace->SidStart;
    if (!::EqualSid(sid, system) && !::EqualSid(sid, admins)) return false;
  }
  return true;
}

}  // namespace base

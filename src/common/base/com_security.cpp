#include "base/com_security.h"

#include <objbase.h>

#include "base/system_helpers.h"

namespace base {

namespace {

// The descriptor CoInitializeSecurity checks calls into this process against: absolute, with
// an owner and a group (COM refuses one without), and a DACL that lets SYSTEM and
// Administrators call, from this machine only. Built once; its parts live in it.
struct ComAccessDescriptor {
  SECURITY_DESCRIPTOR descriptor = {};
  alignas(DWORD) BYTE system[SECURITY_MAX_SID_SIZE] = {};
  alignas(DWORD) BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
  alignas(DWORD) BYTE dacl[256] = {};
  DWORD error = ERROR_SUCCESS;

  ComAccessDescriptor() { error = Build(); }

  DWORD Build() {
    DWORD size = sizeof(system);
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size)) return ::GetLastError();
    size = sizeof(administrators);
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size)) return ::GetLastError();
    auto* acl = reinterpret_cast<PACL>(dacl);
    if (!::InitializeAcl(acl, sizeof(dacl), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, kComCallRights, system) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, kComCallRights, administrators) ||
        !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&descriptor, administrators, FALSE) ||
        !::SetSecurityDescriptorGroup(&descriptor, administrators, FALSE) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) || !::IsValidSecurityDescriptor(&descriptor)) {
      return ::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_INVALID_SECURITY_DESCR;
    }
    return ERROR_SUCCESS;
  }
};

ComAccessDescriptor& ProcessAccessDescriptor() {
  static ComAccessDescriptor made;
  return made;
}

}  // namespace

ComSecurity ProcessComSecurity() {
  ComAccessDescriptor& access = ProcessAccessDescriptor();
  return ComSecurity{RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IDENTIFY,
                     static_cast<DWORD>(EOAC_NO_CUSTOM_MARSHAL) | static_cast<DWORD>(EOAC_DISABLE_AAA),
                     access.error == ERROR_SUCCESS ? &access.descriptor : nullptr,
                     access.error};
}

HRESULT SetProcessComSecurity() {
  // Not elevated, the desktop user's processes are this process's peers, and they call in (the
  // shell's drag and drop into a dialog): the descriptor would refuse them. COM's defaults for
  // this process's token admit its own user. An elevation that cannot be read counts as elevated.
  if (!::IsProcessElevated()) return S_FALSE;
  const ComSecurity security = ProcessComSecurity();
  // A null descriptor would let anyone call in: without one, COM keeps the machine's defaults.
  if (!security.access_permissions) return HRESULT_FROM_WIN32(security.descriptor_error);
  return ComSecuritySeam().Get()(security);
}

base::Seam<std::function<HRESULT(const ComSecurity&)>>& ComSecuritySeam() {
  static base::Seam<std::function<HRESULT(const ComSecurity&)>> seam{
      std::function<HRESULT(const ComSecurity&)>([](const ComSecurity& security) {
        return ::CoInitializeSecurity(security.access_permissions, -1, nullptr, nullptr,
                                      security.authentication_level, security.impersonation_level, nullptr,
                                      security.capabilities, nullptr);
      })};
  return seam;
}

}  // namespace base

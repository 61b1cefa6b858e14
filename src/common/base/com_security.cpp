#include "base/com_security.h"

#include <objbase.h>

namespace base {

ComSecurity ProcessComSecurity() {
  return ComSecurity{RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IDENTIFY,
                     static_cast<DWORD>(EOAC_NO_CUSTOM_MARSHAL) | static_cast<DWORD>(EOAC_DISABLE_AAA)};
}

HRESULT SetProcessComSecurity() { return ComSecuritySeam().Get()(ProcessComSecurity()); }

base::Seam<std::function<HRESULT(const ComSecurity&)>>& ComSecuritySeam() {
  static base::Seam<std::function<HRESULT(const ComSecurity&)>> seam{
      std::function<HRESULT(const ComSecurity&)>([](const ComSecurity& security) {
        return ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, security.authentication_level,
                                      security.impersonation_level, nullptr, security.capabilities, nullptr);
      })};
  return seam;
}

}  // namespace base

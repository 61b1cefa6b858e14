#pragma once
// The process's COM security, set once at start-up by the thread that first enters an
// apartment, before any COM call leaves the process (from the first such call on, COM would
// take the machine's defaults and refuse a later setting). An elevated installer calls into
// processes the desktop's user controls (Explorer among them), so what it allows them is set
// here, for every call, rather than by whichever component asks first:
// - identify-level impersonation: a server learns who calls, and cannot act as the caller;
// - no custom marshalling: no object a server hands back loads code of its choosing here;
// - no activate-as-activator: no COM server is launched with this process's token;
// - calls into this process's objects only from SYSTEM and Administrators on this machine:
//   never from the desktop user's own processes, whatever their integrity level.
// All of it only when elevated (see SetProcessComSecurity).
// A component that needs more on one interface sets it on that proxy (CoSetProxyBlanket).

#include <windows.h>
#include <objbase.h>

#include <functional>

#include "base/seam.h"

namespace base {

// What a caller of this process's objects must be granted (COM_RIGHTS_EXECUTE, from this
// machine). Activation rights have no place here: this descriptor governs calls, not launches.
constexpr DWORD kComCallRights = COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL;

struct ComSecurity {
  DWORD authentication_level = 0;  // RPC_C_AUTHN_LEVEL_*
  DWORD impersonation_level = 0;   // RPC_C_IMP_LEVEL_*
  DWORD capabilities = 0;          // EOAC_*
  // Who may call in: an absolute descriptor that lives as long as the process; null when it
  // could not be built (descriptor_error says why).
  PSECURITY_DESCRIPTOR access_permissions = nullptr;
  DWORD descriptor_error = ERROR_SUCCESS;
};

// What SetProcessComSecurity asks for.
ComSecurity ProcessComSecurity();

// In an elevated process, CoInitializeSecurity with ProcessComSecurity(); the calling thread
// must be in an apartment. Its result: RPC_E_TOO_LATE when the process's security was already
// set. When the descriptor could not be built, nothing is set (COM then keeps the machine's
// defaults, which a null descriptor would widen to everyone) and the result is that error.
// Not elevated, nothing is set and the result is S_FALSE: the process runs as the desktop's user,
// whose own processes (Explorer's drag and drop) must be able to call in, as COM's defaults let them.
HRESULT SetProcessComSecurity();

// The system call itself, for tests of start-up.
base::Seam<std::function<HRESULT(const ComSecurity&)>>& ComSecuritySeam();

}  // namespace base

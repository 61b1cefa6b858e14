#pragma once
// The descriptor of the named kernel objects shared with the store's processes (mappings,
// mutexes, semaphores, events): full rights for SYSTEM and Administrators, and only the rights
// a peer needs for the logon session of the desktop. Nobody else may open them, and no peer
// may change their rights or owner: not even one that owns the object (OWNER RIGHTS gets only
// a peer's rights), and an administrator creates them owned by Administrators, not by a group
// its unelevated processes share.

#include <windows.h>

#include <functional>
#include <string>

#include "base/scoped_handle.h"
#include "base/seam.h"

namespace base {

// kPipeWriter: a pipe this program reads and a peer only writes into.
enum class SharedObjectKind { kMapping, kMutex, kSemaphore, kEvent, kPipeWriter };

// What a process of the desktop's logon session may do with an object of `kind`; also the
// access this program asks for when it creates or opens one, so that a peer that did not
// create the object gets what it asks for.
DWORD SharedObjectPeerAccess(SharedObjectKind kind);

// Who a new object is owned by: Administrators, which only a creator holding that group
// enabled may name; else whatever the creator's token names by default.
enum class SharedObjectOwner { kCreatorDefault, kAdministrators };

// Administrators when `token` (opened with TOKEN_QUERY) may make them an object's owner.
SharedObjectOwner OwnerForToken(HANDLE token);

// The descriptor as SDDL for the session SID `session_sid` ("S-1-5-5-x-y"). Empty SID: only
// SYSTEM and Administrators (and the owner, with a peer's rights).
std::wstring SharedObjectSddl(SharedObjectKind kind, const std::wstring& session_sid, SharedObjectOwner owner);

// The logon SID of the desktop's session: that of the shell's process (the elevated installer
// may run under another logon than the desktop), else this process's own, else this process's
// user SID. Empty when none can be read. Read once per process.
std::wstring DesktopSessionSid();
// Tests replace where the session SID comes from.
base::Seam<std::function<std::wstring()>>& DesktopSessionSidSeam();

// Security attributes carrying the descriptor of `kind`. get() is null when the descriptor
// could not be built: the object then gets the creator's default descriptor (never a null DACL).
class SharedObjectSecurity {
 public:
  explicit SharedObjectSecurity(SharedObjectKind kind);
  SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }
  // The system's error when the descriptor could not be built, else 0.
  DWORD error() const { return error_; }

 private:
  ScopedLocalMemory descriptor_;
  SECURITY_ATTRIBUTES attributes_ = {};
  DWORD error_ = 0;
};

// The logon SID in `token`'s groups as text, or empty.
std::wstring TokenLogonSid(HANDLE token);

}  // namespace base

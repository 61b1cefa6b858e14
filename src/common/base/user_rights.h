#pragma once
// The user's rights for work in the user's own places (the profile's app data, temp, desktop,
// Start menu). Every process of the same user can turn a level there into a link to a place
// only an administrator reaches, and an elevated process that opens, makes, moves or deletes by
// path there would act on that place. On a thread inside a UserRightsScope the elevated process
// acts with the rights its user has without elevation: what a link there reaches is what the
// user could reach anyway, and what is made there belongs to the user.
//
// The scope is per thread: an operation another thread runs needs its own scope there.

#include <windows.h>

#include <functional>

#include "base/scoped_handle.h"
#include "base/seam.h"

namespace base {

// A primary token like this process's own with every privileged group its user is in for deny
// only (UacFiltersGroup, as the system's own filtered token of an administrator has them), every
// privilege but change-notify dropped and medium integrity. Null when it cannot be made, with
// the system's error in `error`.
ScopedHandle MakeUserRightsToken(DWORD* error);

// Whether `group` is one of those the system's filtered token of an administrator holds for deny
// only: the built-in Administrators, Power Users, Account, Server (System), Print, Backup,
// Network Configuration and Cryptographic Operators, RAS Servers and Pre-Windows 2000 Compatible
// Access; and any domain's Domain Admins, Domain Controllers, Cert Publishers (Certificate
// Administrators), Schema Admins, Enterprise Admins, Group Policy Creator Owners (Policy
// Administrators), Read-only Domain Controllers and Enterprise Read-only Domain Controllers.
bool UacFiltersGroup(PSID group);

// The token a scope puts on its thread: an impersonation copy of MakeUserRightsToken's, made
// once and kept for the life of the process (null with the system's error when it cannot be
// made; a later call tries again), and the integrity level it carries.
struct UserRightsToken {
  HANDLE token = nullptr;  // owned by the process-wide cache, never closed by the caller
  DWORD integrity_rid = 0;
};

class [[nodiscard]] UserRightsScope {
 public:
  // `place` names the operation in the log and to the probe; a literal.
  explicit UserRightsScope(const char* place);
  ~UserRightsScope();
  UserRightsScope(const UserRightsScope&) = delete;
  UserRightsScope& operator=(const UserRightsScope&) = delete;

  // False when the thread could not take the user's rights (logged with the system's error):
  // the guarded operation must not run, as it would run as administrator.
  bool ok() const { return error_ == ERROR_SUCCESS; }
  // ERROR_SUCCESS, or the system's error that kept the scope from taking the user's rights.
  DWORD error() const { return error_; }

 private:
  const char* place_;
  DWORD error_ = ERROR_SUCCESS;
  bool entered_ = false;
  ScopedHandle previous_;  // the impersonation token the thread had before, if any
};

struct UserRightsSeams {
  // Whether this process runs elevated; when not, a scope changes nothing.
  static Seam<std::function<bool()>>& Elevated();
  // Where a scope takes its token from (the process-wide copy).
  static Seam<std::function<UserRightsToken(DWORD* error)>>& Token();
  // Called on the thread once it acts with the user's rights, with the scope's place and the
  // integrity level its token asked for; empty by default.
  static Seam<std::function<void(const char* place, DWORD integrity_rid)>>& Entered();
};

}  // namespace base

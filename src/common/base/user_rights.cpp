#include "base/user_rights.h"

#include <mutex>

#include "base/system_helpers.h"
#include "log/logger.h"

namespace base {
namespace {

struct FreeSidOwner {
  PSID sid = nullptr;
  ~FreeSidOwner() {
    if (sid) ::FreeSid(sid);
  }
};

UserRightsToken CachedToken(DWORD* error) {
  static std::mutex mutex;
  static ScopedHandle kept;
  static DWORD kept_rid = 0;
  std::lock_guard lock(mutex);
  if (!kept) {
    ScopedHandle primary = MakeUserRightsToken(error);
    if (!primary) return {};
    ScopedHandle copy;
    if (!::DuplicateTokenEx(primary.get(), TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation,
                            TokenImpersonation, copy.put())) {
      *error = ::GetLastError();
      return {};
    }
    kept = std::move(copy);
    kept_rid = SECURITY_MANDATORY_MEDIUM_RID;
  }
  *error = ERROR_SUCCESS;
  return {kept.get(), kept_rid};
}

}  // namespace

ScopedHandle MakeUserRightsToken(DWORD* error) {
  *error = ERROR_SUCCESS;
  ScopedHandle own;
  // The restricted token's handle gets these same rights: enough to label it, start a program
  // with it and copy it for impersonation.
  if (!::OpenProcessToken(::GetCurrentProcess(),
                          TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT | READ_CONTROL,
                          own.put())) {
    *error = ::GetLastError();
    return {};
  }
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  FreeSidOwner admins;
  if (!::AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                  0, 0, &admins.sid)) {
    *error = ::GetLastError();
    return {};
  }
  SID_AND_ATTRIBUTES disable = {admins.sid, 0};
  ScopedHandle token;
  if (!::CreateRestrictedToken(own.get(), DISABLE_MAX_PRIVILEGE, 1, &disable, 0, nullptr, 0, nullptr, token.put())) {
    *error = ::GetLastError();
    return {};
  }
  // Medium, so that nothing done with the token writes where only an elevated process may.
  SID_IDENTIFIER_AUTHORITY label_authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
  FreeSidOwner medium;
  if (!::AllocateAndInitializeSid(&label_authority, 1, SECURITY_MANDATORY_MEDIUM_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &medium.sid)) {
    *error = ::GetLastError();
    return {};
  }
  TOKEN_MANDATORY_LABEL label = {};
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  label.Label.Sid = medium.sid;
  if (!::SetTokenInformation(token.get(), TokenIntegrityLevel, &label, sizeof(label) + ::GetLengthSid(medium.sid))) {
    *error = ::GetLastError();
    return {};
  }
  return token;
}

UserRightsScope::UserRightsScope(const char* place) : place_(place) {
  if (!UserRightsSeams::Elevated().Get()()) return;
  DWORD error = ERROR_SUCCESS;
  const UserRightsToken token = UserRightsSeams::Token().Get()(&error);
  if (!token.token) {
    error_ = error != ERROR_SUCCESS ? error : ERROR_ACCESS_DENIED;
    LOG("{}: not done, the user's token could not be made: error {}", place_, error_);
    return;
  }
  HANDLE previous = nullptr;
  // As the process, not as whoever the thread acts as now: the thread's own token may not let
  // a restricted user open it.
  if (::OpenThreadToken(::GetCurrentThread(), TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE, &previous)) {
    previous_.reset(previous);
  } else if (const DWORD open_error = ::GetLastError(); open_error != ERROR_NO_TOKEN) {
    error_ = open_error;
    LOG("{}: not done, the thread's token could not be read: error {}", place_, error_);
    return;
  }
  if (!::SetThreadToken(nullptr, token.token)) {
    error_ = ::GetLastError();
    LOG("{}: not done, the user's rights could not be taken: error {}", place_, error_);
    return;
  }
  entered_ = true;
  if (const auto entered = UserRightsSeams::Entered().Get()) entered(place_, token.integrity_rid);
}

UserRightsScope::~UserRightsScope() {
  if (!entered_) return;
  if (::SetThreadToken(nullptr, previous_.get())) return;
  // The thread keeps acting with the user's rights, never with more than it had.
  LOG("{}: the thread's earlier rights could not be restored: error {}", place_, ::GetLastError());
}

Seam<std::function<bool()>>& UserRightsSeams::Elevated() {
  static Seam<std::function<bool()>> seam{std::function<bool()>([] {
    static const bool elevated = IsProcessElevated();
    return elevated;
  })};
  return seam;
}

Seam<std::function<UserRightsToken(DWORD*)>>& UserRightsSeams::Token() {
  static Seam<std::function<UserRightsToken(DWORD*)>> seam{std::function<UserRightsToken(DWORD*)>(&CachedToken)};
  return seam;
}

Seam<std::function<void(const char*, DWORD)>>& UserRightsSeams::Entered() {
  static Seam<std::function<void(const char*, DWORD)>> seam;
  return seam;
}

}  // namespace base

/*
 * Builds a restricted, medium-integrity copy of this process's token and lets a thread act with it
 * for the life of a UserRightsScope. MakeUserRightsToken reads the token's groups through
 * PrivilegedGroups, which keeps the ones UacFiltersGroup picks, and hands them to
 * CreateRestrictedToken as deny-only. CachedToken makes an impersonation copy of that result once,
 * under a static mutex, and keeps it for the process. The scope gets the elevation answer, the
 * token and its entry notification only through the three seams, so tests can swap each one. The
 * destructor restores the thread's earlier token only when the constructor got as far as setting
 * the new one.
 */
#include "base/user_rights.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "base/system_helpers.h"
#include "log/logger.h"

namespace base {
namespace {

// Frees the label SID on every return from MakeUserRightsToken after it has been allocated, the
// error returns included.
struct FreeSidOwner {
  PSID sid = nullptr;
  ~FreeSidOwner() {
    if (sid) ::FreeSid(sid);
  }
};

// Default of the Token seam. A failure leaves `kept` null, so a later call builds the token again.
// Callers are serialized on the mutex, so at most one copy is kept. The primary token is closed
// when this block ends, and only the impersonation copy lives on.
UserRightsToken CachedToken(DWORD* error) {
  static std::mutex mutex;
  static ScopedHandle kept;
  static DWORD kept_rid = 0;
  std::lock_guard lock(mutex);
  if (!kept) {
    ScopedHandle primary = MakeUserRightsToken(error);
    if (!primary) return {};
    ScopedHandle copy;
    // SetThreadToken needs an impersonation token. The copy asks for only the impersonate and
    // query rights the thread uses.
    if (!::DuplicateTokenEx(primary.get(), TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation,
                            TokenImpersonation, copy.put())) {
      *error = ::GetLastError();
      return {};
    }
    kept = std::move(copy);
    // The medium RID recorded here matches the integrity label that MakeUserRightsToken puts on
    // the token.
    kept_rid = SECURITY_MANDATORY_MEDIUM_RID;
  }
  *error = ERROR_SUCCESS;
  return {kept.get(), kept_rid};
}

// The token's groups that UacFiltersGroup names, pointing into `buffer` (the token's group list).
DWORD PrivilegedGroups(HANDLE token, std::vector<BYTE>* buffer, std::vector<SID_AND_ATTRIBUTES>* privileged) {
  DWORD size = 0;
  // The first call has no buffer and only asks for the size. ERROR_INSUFFICIENT_BUFFER is the
  // expected failure; any other error is returned.
  if (!::GetTokenInformation(token, TokenGroups, nullptr, 0, &size) && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return ::GetLastError();
  }
  buffer->resize(size);
  if (!::GetTokenInformation(token, TokenGroups, buffer->data(), size, &size)) return ::GetLastError();
  // The SIDs pushed into `privileged` point into `buffer`. The caller must keep the buffer alive
  // until it has used the list.
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer->data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (UacFiltersGroup(groups->Groups[i].Sid)) privileged->push_back({groups->Groups[i].Sid, 0});
  }
  return ERROR_SUCCESS;
}

}  // namespace

bool UacFiltersGroup(PSID group) {
  if (!group || !::IsValidSid(group)) return false;
  const SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  // Only SIDs under the NT authority (S-1-5) can match.
  if (memcmp(::GetSidIdentifierAuthority(group), &nt_authority, sizeof(nt_authority)) != 0) return false;
  const UCHAR count = *::GetSidSubAuthorityCount(group);
  // An alias SID has two sub-authorities, the built-in domain and the alias. A domain group SID
  // has five, the non-unique prefix, three domain numbers and the group's RID. In both cases the
  // last one names the group.
  const DWORD first = *::GetSidSubAuthority(group, 0);
  const DWORD last = *::GetSidSubAuthority(group, count - 1);
  // S-1-5-32-<alias>
  if (count == 2 && first == SECURITY_BUILTIN_DOMAIN_RID) {
    for (const DWORD alias : {DOMAIN_ALIAS_RID_ADMINS, DOMAIN_ALIAS_RID_POWER_USERS, DOMAIN_ALIAS_RID_ACCOUNT_OPS,
                              DOMAIN_ALIAS_RID_SYSTEM_OPS, DOMAIN_ALIAS_RID_PRINT_OPS, DOMAIN_ALIAS_RID_BACKUP_OPS,
                              DOMAIN_ALIAS_RID_RAS_SERVERS, DOMAIN_ALIAS_RID_PREW2KCOMPACCESS,
                              DOMAIN_ALIAS_RID_NETWORK_CONFIGURATION_OPS, DOMAIN_ALIAS_RID_CRYPTO_OPERATORS}) {
      if (last == alias) return true;
    }
    return false;
  }
  // S-1-5-21-<domain>-<group>, the domain being three numbers.
  if (count == 5 && first == SECURITY_NT_NON_UNIQUE) {
    for (const DWORD rid : {DOMAIN_GROUP_RID_ADMINS, DOMAIN_GROUP_RID_CONTROLLERS, DOMAIN_GROUP_RID_CERT_ADMINS,
                            DOMAIN_GROUP_RID_SCHEMA_ADMINS, DOMAIN_GROUP_RID_ENTERPRISE_ADMINS,
                            DOMAIN_GROUP_RID_POLICY_ADMINS, DOMAIN_GROUP_RID_READONLY_CONTROLLERS,
                            DOMAIN_GROUP_RID_ENTERPRISE_READONLY_DOMAIN_CONTROLLERS}) {
      if (last == rid) return true;
    }
  }
  return false;
}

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
  std::vector<SID_AND_ATTRIBUTES> disable;
  std::vector<BYTE> groups_buffer;
  // The disable list and its buffer both live until CreateRestrictedToken has copied the SIDs.
  if (const DWORD read_error = PrivilegedGroups(own.get(), &groups_buffer, &disable); read_error != ERROR_SUCCESS) {
    *error = read_error;
    return {};
  }
  ScopedHandle token;
  // No restricting SIDs are given. The token differs from the user's own only by the deny-only
  // groups and the dropped privileges.
  if (!::CreateRestrictedToken(own.get(), DISABLE_MAX_PRIVILEGE, static_cast<DWORD>(disable.size()), disable.data(), 0,
                               nullptr, 0, nullptr, token.put())) {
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
  // The size covers the structure and the SID it points to.
  if (!::SetTokenInformation(token.get(), TokenIntegrityLevel, &label, sizeof(label) + ::GetLengthSid(medium.sid))) {
    *error = ::GetLastError();
    return {};
  }
  return token;
}

// When the process is not elevated, the scope stays ok() with entered_ false, so the destructor
// does nothing.
UserRightsScope::UserRightsScope(const char* place) : place_(place) {
  if (!UserRightsSeams::Elevated().Get()()) return;
  DWORD error = ERROR_SUCCESS;
  const UserRightsToken token = UserRightsSeams::Token().Get()(&error);
  if (!token.token) {
    // If the token seam fails without setting an error, ERROR_ACCESS_DENIED is used, so ok() is
    // still false.
    error_ = error != ERROR_SUCCESS ? error : ERROR_ACCESS_DENIED;
    LOG("{}: not done, the user's token could not be made: error {}", place_, error_);
    return;
  }
  HANDLE previous = nullptr;
  // As the process, not as whoever the thread acts as now: the thread's own token may not let
  // a restricted user open it.
  if (::OpenThreadToken(::GetCurrentThread(), TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE, &previous)) {
    // ERROR_NO_TOKEN means the thread was not impersonating. previous_ then stays null, and the
    // destructor's SetThreadToken with null returns the thread to the process token.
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
  // The probe runs only after the thread really acts with the user's rights.
  if (const auto entered = UserRightsSeams::Entered().Get()) entered(place_, token.integrity_rid);
}

UserRightsScope::~UserRightsScope() {
  if (!entered_) return;
  if (::SetThreadToken(nullptr, previous_.get())) return;
  // The thread keeps acting with the user's rights, never with more than it had.
  LOG("{}: the thread's earlier rights could not be restored: error {}", place_, ::GetLastError());
}

Seam<std::function<bool()>>& UserRightsSeams::Elevated() {
  // The elevation check runs once per process; later calls reuse the stored answer.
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

#pragma once
// What the calling thread acts as: whether it impersonates, which token (its id), and whether
// that token holds the Administrators group for deny only. Under Wine every process is an
// elevated administrator, so a thread without a token of its own reads as "not impersonating".

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test {

struct ThreadRights {
  bool impersonating = false;
  uint64_t token_id = 0;             // TokenStatistics' id; 0 when not impersonating
  bool administrators_deny_only = false;
  DWORD error = 0;                   // reading the thread's token failed for another reason
};

inline ThreadRights ReadThreadRights() {
  ThreadRights rights;
  HANDLE token = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_NO_TOKEN) rights.error = error;
    return rights;
  }
  rights.impersonating = true;
  TOKEN_STATISTICS statistics = {};
  DWORD size = 0;
  if (::GetTokenInformation(token, TokenStatistics, &statistics, sizeof(statistics), &size)) {
    rights.token_id = (static_cast<uint64_t>(statistics.TokenId.HighPart) << 32) | statistics.TokenId.LowPart;
  }
  size = 0;
  ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (size != 0 && ::GetTokenInformation(token, TokenGroups, buffer.data(), size, &size) &&
      ::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &admins)) {
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      if (!::EqualSid(groups->Groups[i].Sid, admins)) continue;
      rights.administrators_deny_only = (groups->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0 &&
                                        (groups->Groups[i].Attributes & SE_GROUP_ENABLED) == 0;
    }
    ::FreeSid(admins);
  }
  ::CloseHandle(token);
  return rights;
}

// The thread acts with the user's rights: impersonating, with Administrators for deny only.
inline bool ActsWithUserRights(const ThreadRights& rights) {
  return rights.impersonating && rights.administrators_deny_only;
}

}  // namespace test

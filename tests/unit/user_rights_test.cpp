// The user's-rights scope: what the thread acts as inside it, what it gets back after it, and
// that a scope that cannot take the user's rights says so instead of running as administrator.
// Under Wine every process is elevated; "not elevated" goes through the seam.
#include "base/user_rights.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "thread_rights.h"

namespace {

using base::UserRightsScope;
using base::UserRightsSeams;
using test::ReadThreadRights;

struct Entry {
  std::string place;
  DWORD integrity_rid;
};

// Inside a scope the thread acts with Administrators for deny only and a medium-integrity
// token; other threads are untouched; after it the thread acts as itself again.
TEST(UserRightsScope, ActsAsTheUserInsideAndAsItselfAfter) {
  std::vector<Entry> entries;
  auto record = UserRightsSeams::Entered().Override(
      [&](const char* place, DWORD rid) { entries.push_back({place, rid}); });
  ASSERT_FALSE(ReadThreadRights().impersonating);
  {
    UserRightsScope scope("scope test");
    ASSERT_TRUE(scope.ok()) << scope.error();
    const test::ThreadRights inside = ReadThreadRights();
    EXPECT_TRUE(inside.impersonating);
    EXPECT_TRUE(inside.administrators_deny_only);
    test::ThreadRights other;
    std::thread([&] { other = ReadThreadRights(); }).join();
    EXPECT_FALSE(other.impersonating);
  }
  const test::ThreadRights after = ReadThreadRights();
  EXPECT_FALSE(after.impersonating);
  EXPECT_EQ(after.error, 0u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].place, "scope test");
  EXPECT_EQ(entries[0].integrity_rid, static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID));
}

// A thread that already impersonated gets exactly its own token back, through nested scopes.
TEST(UserRightsScope, NestedScopesRestoreWhatTheThreadHad) {
  ASSERT_TRUE(::ImpersonateSelf(SecurityImpersonation)) << ::GetLastError();
  const test::ThreadRights before = ReadThreadRights();
  ASSERT_TRUE(before.impersonating);
  ASSERT_FALSE(before.administrators_deny_only);
  {
    UserRightsScope outer("outer");
    ASSERT_TRUE(outer.ok());
    const test::ThreadRights in_outer = ReadThreadRights();
    EXPECT_TRUE(test::ActsWithUserRights(in_outer));
    EXPECT_NE(in_outer.token_id, before.token_id);
    {
      UserRightsScope inner("inner");
      ASSERT_TRUE(inner.ok());
      EXPECT_TRUE(test::ActsWithUserRights(ReadThreadRights()));
    }
    const test::ThreadRights back_in_outer = ReadThreadRights();
    EXPECT_TRUE(test::ActsWithUserRights(back_in_outer));
    EXPECT_EQ(back_in_outer.token_id, in_outer.token_id);
  }
  const test::ThreadRights after = ReadThreadRights();
  EXPECT_TRUE(after.impersonating);
  EXPECT_EQ(after.token_id, before.token_id);
  EXPECT_FALSE(after.administrators_deny_only);
  ASSERT_TRUE(::RevertToSelf());
}

// Not elevated, the scope changes nothing and lets the operation run.
TEST(UserRightsScope, NotElevatedChangesNothing) {
  auto not_elevated = UserRightsSeams::Elevated().Override([] { return false; });
  bool entered = false;
  auto record = UserRightsSeams::Entered().Override([&](const char*, DWORD) { entered = true; });
  UserRightsScope scope("not elevated");
  EXPECT_TRUE(scope.ok());
  EXPECT_FALSE(ReadThreadRights().impersonating);
  EXPECT_FALSE(entered);
}

// A token that cannot be made, or one the thread cannot take, fails the scope with the cause;
// the thread keeps no token and the operation is not to run.
TEST(UserRightsScope, FailsClosedWithTheCause) {
  HANDLE not_a_token = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(not_a_token, nullptr);
  struct Case {
    const char* name;
    base::UserRightsToken token;
    DWORD builder_error;
    bool any_error;  // the system's own error for a handle that is no token
  };
  const Case cases[] = {
      {"builder refused", {}, ERROR_PRIVILEGE_NOT_HELD, false},
      {"not a token", {not_a_token, SECURITY_MANDATORY_MEDIUM_RID}, ERROR_SUCCESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = UserRightsSeams::Token().Override([&](DWORD* error) {
      *error = c.builder_error;
      return c.token;
    });
    bool entered = false;
    auto record = UserRightsSeams::Entered().Override([&](const char*, DWORD) { entered = true; });
    UserRightsScope scope("failing");
    EXPECT_FALSE(scope.ok());
    if (c.any_error) {
      EXPECT_NE(scope.error(), 0u);
    } else {
      EXPECT_EQ(scope.error(), c.builder_error);
    }
    EXPECT_FALSE(entered);
    EXPECT_FALSE(ReadThreadRights().impersonating);
  }
  ::CloseHandle(not_a_token);
}

// The groups the system's own filtered token of an administrator holds for deny only, and not
// the ordinary ones beside them: built-in aliases by number, any domain's privileged groups by
// their relative number, nothing of another authority or shape.
TEST(UserRightsToken, NamesTheGroupsTheSystemsFilteredTokenDenies) {
  const struct {
    const wchar_t* sid;
    bool filtered;
  } cases[] = {
      {L"S-1-5-32-544", true},   // Administrators
      {L"S-1-5-32-547", true},   // Power Users
      {L"S-1-5-32-548", true},   // Account Operators
      {L"S-1-5-32-549", true},   // Server Operators
      {L"S-1-5-32-550", true},   // Print Operators
      {L"S-1-5-32-551", true},   // Backup Operators
      {L"S-1-5-32-553", true},   // RAS Servers
      {L"S-1-5-32-554", true},   // Pre-Windows 2000 Compatible Access
      {L"S-1-5-32-556", true},   // Network Configuration Operators
      {L"S-1-5-32-569", true},   // Cryptographic Operators
      {L"S-1-5-21-1-2-3-512", true},  // Domain Admins
      {L"S-1-5-21-1-2-3-516", true},  // Domain Controllers
      {L"S-1-5-21-1-2-3-517", true},  // Cert Publishers
      {L"S-1-5-21-4-5-6-518", true},  // Schema Admins (the forest's root domain)
      {L"S-1-5-21-4-5-6-519", true},  // Enterprise Admins
      {L"S-1-5-21-1-2-3-520", true},  // Group Policy Creator Owners
      {L"S-1-5-21-1-2-3-521", true},  // Read-only Domain Controllers
      {L"S-1-5-21-4-5-6-498", true},  // Enterprise Read-only Domain Controllers
      {L"S-1-5-32-545", false},  // Users
      {L"S-1-5-32-555", false},  // Remote Desktop Users
      {L"S-1-5-32-546", false},  // Guests
      {L"S-1-5-21-1-2-3-513", false},   // Domain Users
      {L"S-1-5-21-1-2-3-1001", false},  // a machine's own group
      {L"S-1-5-21-1-2-512", false},     // not a domain's group: one number short
      {L"S-1-1-0", false},       // Everyone
      {L"S-1-5-11", false},      // Authenticated Users
      {L"S-1-5-18", false},      // SYSTEM
      {L"S-1-16-12288", false},  // High integrity label
      {L"S-1-3-544", false},     // another authority
  };
  for (const auto& c : cases) {
    PSID sid = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(c.sid, &sid)) << ::GetLastError();
    EXPECT_EQ(base::UacFiltersGroup(sid), c.filtered) << testing::PrintToString(std::wstring(c.sid));
    ::LocalFree(sid);
  }
  EXPECT_FALSE(base::UacFiltersGroup(nullptr));
}

std::vector<BYTE> TokenGroupsOf(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) buffer.clear();
  return buffer;
}

// Read back from the token itself: every group of this process's token that the system's filter
// names is there for deny only and not enabled; every other group keeps what it had.
TEST(UserRightsToken, HoldsEveryPrivilegedGroupForDenyOnly) {
  DWORD error = 0;
  const base::ScopedHandle restricted = base::MakeUserRightsToken(&error);
  ASSERT_TRUE(restricted) << error;
  HANDLE own = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own));
  const base::ScopedHandle own_owner(own);
  const std::vector<BYTE> own_buffer = TokenGroupsOf(own);
  const std::vector<BYTE> restricted_buffer = TokenGroupsOf(restricted.get());
  ASSERT_FALSE(own_buffer.empty());
  ASSERT_FALSE(restricted_buffer.empty());
  const auto* own_groups = reinterpret_cast<const TOKEN_GROUPS*>(own_buffer.data());
  const auto* restricted_groups = reinterpret_cast<const TOKEN_GROUPS*>(restricted_buffer.data());
  size_t privileged = 0;
  for (DWORD i = 0; i < own_groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& group = own_groups->Groups[i];
    const SID_AND_ATTRIBUTES* found = nullptr;
    for (DWORD j = 0; j < restricted_groups->GroupCount && !found; ++j) {
      if (::EqualSid(restricted_groups->Groups[j].Sid, group.Sid)) found = &restricted_groups->Groups[j];
    }
    if (!found) continue;  // the integrity label is replaced
    if (base::UacFiltersGroup(group.Sid)) {
      ++privileged;
      EXPECT_NE(found->Attributes & SE_GROUP_USE_FOR_DENY_ONLY, 0u) << i;
      EXPECT_EQ(found->Attributes & SE_GROUP_ENABLED, 0u) << i;
    } else {
      EXPECT_EQ(found->Attributes & SE_GROUP_USE_FOR_DENY_ONLY, group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) << i;
    }
  }
  EXPECT_GE(privileged, 1u);  // Administrators, at least: every process under Wine is an administrator's
}

}  // namespace

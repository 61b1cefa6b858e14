// The user's-rights scope: what the thread acts as inside it, what it gets back after it, and
// that a scope that cannot take the user's rights says so instead of running as administrator.
// Under Wine every process is elevated; "not elevated" goes through the seam.
#include "base/user_rights.h"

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

}  // namespace

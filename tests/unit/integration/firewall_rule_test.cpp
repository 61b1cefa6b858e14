// The firewall rule logic against a fake rule set (the platform's firewall is not available
// to tests), and the thread's COM state around it.
#include "integration/firewall_rule.h"

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <vector>

#include "fake_firewall.h"
#include "recording_folders.h"
#include "scratch.h"

namespace {

using test::FakeFirewall;
using test::FakeRuleData;
using test::FakeRuleSet;

class Firewall : public ::testing::Test {
 protected:
  FakeFirewall firewall_;
  base::Seam<FirewallRuleSetOpener>::ScopedOverride fake_ =
      g_firewall_rule_set.Override([this] { return std::make_unique<FakeRuleSet>(firewall_); });
  const std::wstring exe_ = L"C:\\Users\\me\\Downloads\\CorvaneInstaller.exe";
};

// Add on an empty set, then again: one rule, updated in place; remove leaves none.
TEST_F(Firewall, AddsOnceAndRemoves) {
  AddFirewallRule(kInstallerFirewallRule, exe_);
  AddFirewallRule(kInstallerFirewallRule, exe_);
  ASSERT_EQ(firewall_.rules.size(), 1u);
  EXPECT_EQ(firewall_.rules[0].application, exe_);
  EXPECT_EQ(firewall_.calls, (std::vector<std::string>{"add", "get-app"}));

  RemoveFirewallRule(kInstallerFirewallRule);
  EXPECT_TRUE(firewall_.rules.empty());
  firewall_.calls.clear();
  RemoveFirewallRule(kInstallerFirewallRule);
  EXPECT_TRUE(firewall_.calls.empty()) << "removed a rule that was not there";
}

// A rule left by another copy is pointed here and enabled; a disabled one with the right path
// is only enabled; a rule that cannot be read is replaced.
TEST_F(Firewall, UpdatesAnExistingRuleInsteadOfDuplicatingIt) {
  const struct {
    FakeRuleData existing;
    bool unreadable;
    std::vector<std::string> calls;
  } cases[] = {
      {{kInstallerFirewallRule, L"D:\\old\\CorvaneInstaller.exe", false}, false, {"get-app", "set-app", "enable"}},
      {{kInstallerFirewallRule, L"C:\\Users\\me\\Downloads\\CorvaneInstaller.exe", false}, false, {"get-app", "enable"}},
      {{kInstallerFirewallRule, L"C:\\Users\\me\\Downloads\\corvaneinstaller.exe", true}, false, {"get-app", "set-app"}},
      {{kInstallerFirewallRule, L"D:\\old.exe", true}, true, {"get-app", "remove", "add"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.calls));
    firewall_.rules = {{L"Other rule", L"C:\\other.exe", false}, c.existing};
    firewall_.calls.clear();
    firewall_.fail_application_read = c.unreadable;
    AddFirewallRule(kInstallerFirewallRule, exe_);
    ASSERT_EQ(firewall_.rules.size(), 2u);
    EXPECT_EQ(firewall_.rules[1].application, exe_);
    EXPECT_TRUE(firewall_.rules[1].enabled);
    EXPECT_FALSE(firewall_.rules[0].enabled) << "another rule was touched";
    EXPECT_EQ(firewall_.calls, c.calls);
  }
}

// The rule allows whatever lies at the program's path: it is added only when the program's
// folder passes the folder rule for its contents. From a folder others could change (a user's
// downloads) the firewall is not touched at all, a rule left by an earlier run included.
TEST_F(Firewall, NoRuleForAProgramInAFolderOthersCouldChange) {
  test::ScratchDir folder(L"fw");
  const std::wstring exe = (folder / L"CorvaneInstaller.exe").wstring();
  for (const auto& c : test::ContentsFolderCases()) {
    SCOPED_TRACE(c.what);
    test::RecordingFolders folders;
    c.ReportAt(folders, folder.wpath());
    for (const bool earlier_rule : {false, true}) {
      firewall_.rules.clear();
      if (earlier_rule) firewall_.rules.push_back({kInstallerFirewallRule, L"D:\\old\\CorvaneInstaller.exe", false});
      firewall_.calls.clear();
      AddFirewallRule(kInstallerFirewallRule, exe);
      if (c.trusted) {
        ASSERT_EQ(firewall_.rules.size(), 1u);
        EXPECT_EQ(firewall_.rules[0].application, exe);
        EXPECT_TRUE(firewall_.rules[0].enabled);
      } else {
        EXPECT_TRUE(firewall_.calls.empty());
        EXPECT_EQ(firewall_.rules.size(), earlier_rule ? 1u : 0u);
        if (earlier_rule) {
          EXPECT_EQ(firewall_.rules[0].application, L"D:\\old\\CorvaneInstaller.exe");
        }
      }
    }
  }
}

// On a thread already in a single-threaded apartment both operations work and leave COM as it was.
TEST_F(Firewall, KeepsTheThreadsApartment) {
  ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  AddFirewallRule(kInstallerFirewallRule, exe_);
  EXPECT_EQ(firewall_.rules.size(), 1u);
  RemoveFirewallRule(kInstallerFirewallRule);
  EXPECT_TRUE(firewall_.rules.empty());
  // Still initialised apartment-threaded: a second initialisation only counts up.
  EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  ::CoUninitialize();
  ::CoUninitialize();
  // With no apartment, they make their own and take it down again.
  AddFirewallRule(kInstallerFirewallRule, exe_);
  EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  ::CoUninitialize();
}

}  // namespace

// Start-up's ways out before any front end, through Initialize and Uninitialize themselves:
// the firewall through its rule-set seam, the desktop, the install source, the instance mutex
// and the telemetry's collector answered here. Start-up's logger and telemetry start once per
// process, so each case is a ctest entry of its own (one gtest filter each).
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/com_security.h"
#include "base/named_mutex.h"
#include "base/system_helpers.h"
#include "boot/initialize.h"
#include "boot/warm_up.h"
#include "engine_test_support.h"
#include "fake_firewall.h"
#include "registry_redirect.h"
#include "report/fixed_params.h"
#include "report/tavrix_client.h"
#include "report/utils/tavrixutils.h"
#include "scratch.h"
#include "tavrix/tavrix_test_support.h"

namespace {

const std::wstring kRunningInstaller = L"C:\\Users\\me\\Downloads\\CorvaneInstaller (1).exe";

class StartUpWayOut : public ::testing::Test {
 protected:
  StartUpWayOut() {
    // The session key needs the system's crypto provider, under the real HKLM the redirect hides.
    EXPECT_TRUE(env_.keys.Get().has_value());
    registry_.emplace();
    config_.emplace(std::vector<std::wstring>{L"CorvaneInstaller.exe", L"--mode", L"2"});
    (*config_)->sources.fetch_install_source = [](const std::string&, const std::atomic<bool>&) { return std::string(); };
  }

  static VirtualizationFacts QuietFacts() {
    VirtualizationFacts facts = VirtualizationFacts::Platform();
    facts.graphics_ready = [] {};
    return facts;
  }

  // The log of the run, once Uninitialize has stopped the logger.
  std::string RunLog() const { return test::ReadFileBytes(temp_ / L"Pelkrow" / L"Corvane" / L"corvane_install.log"); }

  test::ScratchDir temp_{L"ways-out"};
  test::ScopedTempEnv temp_env_{temp_.wpath()};
  tavrix_test::CollectorEnv env_;
  std::optional<test::ScopedRegistryRedirect> registry_;
  std::optional<test::ScopedGConfig> config_;
  test::FakeFirewall firewall_;
  base::Seam<FirewallRuleSetOpener>::ScopedOverride fake_firewall_ =
      g_firewall_rule_set.Override([this] { return std::make_unique<test::FakeRuleSet>(firewall_); });
  base::Seam<VirtualizationFacts>::ScopedOverride facts_ = VirtualizationFactsSeam().Override(QuietFacts());
  base::Seam<ThreadStarter>::ScopedOverride no_probe_thread_ =
      ProbeThreadStarterSeam().Override([](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  base::Seam<std::function<void(tavrix::RequestContext&)>>::ScopedOverride collector_ =
      tavrix::RequestContextSeam().Override([this](tavrix::RequestContext& c) { env_.Fill(c); });
  test::ScratchDir app_data_{L"ways-out-appdata"};
  base::Seam<std::function<std::wstring()>>::ScopedOverride app_data_dir_ =
      tavrix::AppDataDirSeam().Override([this] { return app_data_.wpath(); });
};

// Without a desktop the run ends with 108 before the instance check, with no installer running
// on: it adds no rule, and leaves the firewall as it found it.
TEST_F(StartUpWayOut, NoDesktopLeavesNoRule) {
  firewall_.rules.push_back({kInstallerFirewallRule, kRunningInstaller, false});
  auto no_desktop = DesktopWaitSeam().Override([](std::chrono::milliseconds) { return false; });
  EXPECT_FALSE(Initialize(::GetModuleHandleW(nullptr)));
  EXPECT_EQ(GetGConfig().exit_code, 108);
  Uninitialize();
  ASSERT_EQ(firewall_.rules.size(), 1u);
  EXPECT_EQ(firewall_.rules[0].application, kRunningInstaller);
  EXPECT_FALSE(firewall_.rules[0].enabled);
  EXPECT_TRUE(firewall_.calls.empty());
  EXPECT_NE(RunLog().find("firewall rule not added by this run: left as found"), std::string::npos) << RunLog();
}

// A second installer refused while another holds the instance mutex leaves the running one's
// rule as it found it: not pointed at the refused copy, not enabled, not removed.
TEST_F(StartUpWayOut, RefusedSecondInstanceLeavesTheRunningOnesRule) {
  firewall_.rules.push_back({kInstallerFirewallRule, kRunningInstaller, false});
  auto desktop = DesktopWaitSeam().Override([](std::chrono::milliseconds) { return true; });
  auto held_elsewhere = CreateMutexSeam().Override([](LPSECURITY_ATTRIBUTES, BOOL, LPCSTR) -> HANDLE {
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, nullptr);
    ::SetLastError(ERROR_ALREADY_EXISTS);
    return mutex;
  });
  EXPECT_FALSE(Initialize(::GetModuleHandleW(nullptr)));
  EXPECT_EQ(GetGConfig().exit_code, 0);
  Uninitialize();
  ASSERT_EQ(firewall_.rules.size(), 1u);
  EXPECT_EQ(firewall_.rules[0].application, kRunningInstaller);
  EXPECT_FALSE(firewall_.rules[0].enabled);
  EXPECT_TRUE(firewall_.calls.empty());
  const std::string log = RunLog();
  EXPECT_NE(log.find("another installer is running"), std::string::npos) << log;
  EXPECT_NE(log.find("firewall rule not added by this run: left as found"), std::string::npos) << log;
}

// Start-up sets the process's COM security once, in its own apartment on its own thread, before
// the run calls out of the process: identify-level impersonation, no custom marshalling and no
// activate-as-activator (the window calls into Explorer, a process the desktop's user controls),
// and calls in only from SYSTEM and Administrators. A refusal is logged with its code, and the run goes on.
TEST_F(StartUpWayOut, ComSecurityIsSetOnceInStartUpsApartment) {
  auto desktop = DesktopWaitSeam().Override([](std::chrono::milliseconds) { return true; });
  // Ends start-up at the instance check, past the apartment.
  auto held_elsewhere = CreateMutexSeam().Override([](LPSECURITY_ATTRIBUTES, BOOL, LPCSTR) -> HANDLE {
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, nullptr);
    ::SetLastError(ERROR_ALREADY_EXISTS);
    return mutex;
  });
  struct Asked {
    base::ComSecurity security;
    DWORD thread = 0;
    APTTYPE apartment = APTTYPE_CURRENT;
  };
  std::vector<Asked> asked;
  auto security = base::ComSecuritySeam().Override([&asked](const base::ComSecurity& wanted) {
    Asked call{wanted, ::GetCurrentThreadId(), APTTYPE_CURRENT};
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    if (FAILED(::CoGetApartmentType(&call.apartment, &qualifier))) call.apartment = APTTYPE_CURRENT;
    asked.push_back(call);
    return RPC_E_TOO_LATE;
  });
  EXPECT_FALSE(Initialize(::GetModuleHandleW(nullptr)));
  Uninitialize();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].security.impersonation_level, static_cast<DWORD>(RPC_C_IMP_LEVEL_IDENTIFY));
  EXPECT_EQ(asked[0].security.capabilities, static_cast<DWORD>(EOAC_NO_CUSTOM_MARSHAL | EOAC_DISABLE_AAA));
  EXPECT_EQ(asked[0].security.authentication_level, static_cast<DWORD>(RPC_C_AUTHN_LEVEL_DEFAULT));
  // Who may call in (com_security_test reads it back): never everyone.
  EXPECT_NE(asked[0].security.access_permissions, nullptr);
  EXPECT_EQ(asked[0].thread, ::GetCurrentThreadId());
  EXPECT_TRUE(asked[0].apartment == APTTYPE_MAINSTA || asked[0].apartment == APTTYPE_STA) << asked[0].apartment;
  const std::string log = RunLog();
  EXPECT_NE(log.find("COM security not set: 0x80010119"), std::string::npos) << log;
}

}  // namespace

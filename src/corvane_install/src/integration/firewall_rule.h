#pragma once
// The installer's own allowing rule in Windows Firewall, added at start-up and removed at
// shutdown. Neither operation reports failure: without the firewall service or the rights
// the installer runs on as it is.

#include <memory>
#include <functional>
#include <string>

#include "base/seam.h"

// One rule found in the rule set.
class FirewallRule {
 public:
  virtual ~FirewallRule() = default;
  virtual bool GetApplicationName(std::wstring* path) = 0;
  virtual bool SetApplicationName(const std::wstring& path) = 0;
  virtual bool GetEnabled(bool* enabled) = 0;
  virtual bool SetEnabled() = 0;
};

// The firewall's rule collection, as the rule logic uses it.
class FirewallRuleSet {
 public:
  virtual ~FirewallRuleSet() = default;
  virtual std::unique_ptr<FirewallRule> Find(const std::wstring& name) = 0;
  virtual void Remove(const std::wstring& name) = 0;
  // A new rule allowing `application` in every profile, enabled, added to the set.
  virtual void AddAllowRule(const std::wstring& name, const std::wstring& application) = 0;
};

inline constexpr wchar_t kInstallerFirewallRule[] = L"Corvane Installer";

// Adds nothing (a log line) when the application's folder fails the folder rule for its
// contents (base/folder_trust.h): others could replace the program the rule allows.
void AddFirewallRule(const std::wstring& name, const std::wstring& application);
void RemoveFirewallRule(const std::wstring& name);

// Opens the rule set on a thread whose COM is initialised; null when the firewall cannot be
// reached. Tests put a fake rule set here (the platform's is the default).
using FirewallRuleSetOpener = std::function<std::unique_ptr<FirewallRuleSet>()>;
extern base::Seam<FirewallRuleSetOpener> g_firewall_rule_set;

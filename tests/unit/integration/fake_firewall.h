#pragma once
// A firewall rule set in memory for the rule logic's seam (the platform's firewall is not
// available to tests): its rules, and what was called on it.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "integration/firewall_rule.h"

namespace test {

struct FakeRuleData {
  std::wstring name;
  std::wstring application;
  bool enabled = true;
};

// The state the fake set shares with the test, and what was called on it.
struct FakeFirewall {
  std::vector<FakeRuleData> rules;
  std::vector<std::string> calls;
  bool fail_application_read = false;
};

class FakeRule final : public FirewallRule {
 public:
  FakeRule(FakeFirewall& firewall, size_t index) : firewall_(firewall), index_(index) {}
  bool GetApplicationName(std::wstring* path) override {
    firewall_.calls.push_back("get-app");
    if (firewall_.fail_application_read) return false;
    *path = firewall_.rules[index_].application;
    return true;
  }
  bool SetApplicationName(const std::wstring& path) override {
    firewall_.calls.push_back("set-app");
    firewall_.rules[index_].application = path;
    return true;
  }
  bool GetEnabled(bool* enabled) override {
    *enabled = firewall_.rules[index_].enabled;
    return true;
  }
  bool SetEnabled() override {
    firewall_.calls.push_back("enable");
    firewall_.rules[index_].enabled = true;
    return true;
  }

 private:
  FakeFirewall& firewall_;
  size_t index_;
};

class FakeRuleSet final : public FirewallRuleSet {
 public:
  explicit FakeRuleSet(FakeFirewall& firewall) : firewall_(firewall) {}
  std::unique_ptr<FirewallRule> Find(const std::wstring& name) override {
    for (size_t i = 0; i < firewall_.rules.size(); ++i) {
      if (firewall_.rules[i].name == name) return std::make_unique<FakeRule>(firewall_, i);
    }
    return nullptr;
  }
  void Remove(const std::wstring& name) override {
    firewall_.calls.push_back("remove");
    std::erase_if(firewall_.rules, [&](const FakeRuleData& rule) { return rule.name == name; });
  }
  void AddAllowRule(const std::wstring& name, const std::wstring& application) override {
    firewall_.calls.push_back("add");
    firewall_.rules.push_back({name, application, true});
  }

 private:
  FakeFirewall& firewall_;
};

}  // namespace test

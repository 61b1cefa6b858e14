/*
 * Keeps one named allow rule in Windows Firewall through the firewall's COM objects.
 * AddFirewallRule refuses a program whose folder fails the trust check for contents. It then
 * initialises COM for the call and opens the rule set through the g_firewall_rule_set seam. An
 * existing rule of that name is repaired (path, enabled flag); if repair fails, it is removed and
 * a fresh rule is added for all profiles. The COM classes adapt INetFwRule and INetFwRules to the
 * FirewallRule interfaces so tests can use fakes, and Bstr owns each BSTR passed across.
 */
#include "integration/firewall_rule.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <netfw.h>

#include "base/folder_trust.h"
#include "base/scoped_handle.h"
#include "base/text_helpers.h"
#include "log/logger.h"

namespace {

// {E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}
constexpr CLSID kNetFwPolicy2 = {0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
// {2C5BC43E-3369-4C33-AB0C-BE9469677AF4}
constexpr CLSID kNetFwRule = {0x2C5BC43E, 0x3369, 0x4C33, {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};

// Owns one BSTR and frees it on destruction; copying is deleted so no string is freed twice.
class Bstr {
 public:
  Bstr() = default;
  // Copies exactly size() characters, so embedded nulls survive and an empty string gives a
  // zero-length BSTR.
  explicit Bstr(const std::wstring& text) : value_(::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { ::SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }
  // Frees any held string before handing out its address as an out-parameter, so reusing the
  // object does not leak.
  BSTR* put() {
    ::SysFreeString(value_);
    value_ = nullptr;
    return &value_;
  }
  // A null BSTR reads as empty; the length comes from SysStringLen, not from the first null.
  std::wstring text() const { return value_ ? std::wstring(value_, ::SysStringLen(value_)) : std::wstring(); }

 private:
  BSTR value_ = nullptr;
};

class ComFirewallRule final : public FirewallRule {
 public:
  explicit ComFirewallRule(base::ComPtr<INetFwRule> rule) : rule_(std::move(rule)) {}
  bool GetApplicationName(std::wstring* path) override {
    Bstr value;
    // On failure `*path` is left untouched.
    if (FAILED(rule_->get_ApplicationName(value.put()))) return false;
    *path = value.text();
    return true;
  }
  bool SetApplicationName(const std::wstring& path) override {
    Bstr value(path);
    return SUCCEEDED(rule_->put_ApplicationName(value.get()));
  }
  bool GetEnabled(bool* enabled) override {
    VARIANT_BOOL value = VARIANT_FALSE;
    if (FAILED(rule_->get_Enabled(&value))) return false;
    *enabled = value != VARIANT_FALSE;
    return true;
  }
  bool SetEnabled() override { return SUCCEEDED(rule_->put_Enabled(VARIANT_TRUE)); }

 private:
  base::ComPtr<INetFwRule> rule_;
};

class ComFirewallRuleSet final : public FirewallRuleSet {
 public:
  explicit ComFirewallRuleSet(base::ComPtr<INetFwRules> rules) : rules_(std::move(rules)) {}
  std::unique_ptr<FirewallRule> Find(const std::wstring& name) override {
    Bstr key(name);
    base::ComPtr<INetFwRule> rule;
    // Item fails for a name that has no rule, which becomes null here.
    if (FAILED(rules_->Item(key.get(), rule.put())) || !rule) return nullptr;
    return std::make_unique<ComFirewallRule>(std::move(rule));
  }
  void Remove(const std::wstring& name) override {
    Bstr key(name);
    rules_->Remove(key.get());
  }
  void AddAllowRule(const std::wstring& name, const std::wstring& application) override {
    base::ComPtr<INetFwRule> rule;
    // If the rule object cannot be created, nothing is added and nothing is reported.
    if (FAILED(::CoCreateInstance(kNetFwRule, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule), rule.put_void()))) {
      return;
    }
    Bstr rule_name(name);
    Bstr path(application);
    rule->put_Name(rule_name.get());
    rule->put_ApplicationName(path.get());
    rule->put_Action(NET_FW_ACTION_ALLOW);
    rule->put_Profiles(NET_FW_PROFILE2_ALL);
    rule->put_Enabled(VARIANT_TRUE);
    // The property setters' results are not checked; the rule is added with whatever properties
    // took.
    rules_->Add(rule.get());
  }

 private:
  base::ComPtr<INetFwRules> rules_;
};

std::unique_ptr<FirewallRuleSet> OpenPlatformRuleSet() {
  base::ComPtr<INetFwPolicy2> policy;
  if (FAILED(::CoCreateInstance(kNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2), policy.put_void()))) {
    return nullptr;
  }
  base::ComPtr<INetFwRules> rules;
  if (FAILED(policy->get_Rules(rules.put())) || !rules) return nullptr;
  return std::make_unique<ComFirewallRuleSet>(std::move(rules));
}

// COM for the length of one operation: multithreaded unless the thread already chose.
class ScopedFirewallCom {
 public:
  ScopedFirewallCom() {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // RPC_E_CHANGED_MODE means the thread already runs another apartment model: COM is usable, but
    // this call took no reference, so it must not be balanced. S_FALSE (already multithreaded)
    // does take one and is uninitialised.
    usable_ = SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
    owned_ = SUCCEEDED(hr);
  }
  ~ScopedFirewallCom() {
    if (owned_) ::CoUninitialize();
  }
  ScopedFirewallCom(const ScopedFirewallCom&) = delete;
  ScopedFirewallCom& operator=(const ScopedFirewallCom&) = delete;
  bool usable() const { return usable_; }

 private:
  bool usable_ = false;
  bool owned_ = false;
};

// Points an existing rule at the application and enables it; false when any step failed.
bool UpdateFirewallRule(FirewallRule& rule, const std::wstring& application) {
  std::wstring current;
  if (!rule.GetApplicationName(&current)) return false;
  // Writes only what differs: a rule already pointing at the application and enabled costs no
  // write and returns true.
  if (current != application && !rule.SetApplicationName(application)) return false;
  bool enabled = false;
  if (!rule.GetEnabled(&enabled)) return false;
  // SetEnabled runs only for a disabled rule.
  return enabled || rule.SetEnabled();
}

}  // namespace

base::Seam<FirewallRuleSetOpener> g_firewall_rule_set{&OpenPlatformRuleSet};

void AddFirewallRule(const std::wstring& name, const std::wstring& application) {
  // The rule allows whatever program lies at the path, and outlives a run that is killed: never
  // one in a folder where others could rename this program and put their own in its place.
  std::wstring folder = FolderOfPath(application);
  // A two-character folder such as "C:" becomes "C:\", since "C:" alone names the drive's current
  // directory, not its root.
  if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
  if (const base::TrustVerdict verdict = base::JudgeFolderChain(folder, base::FolderUse::kContents); !verdict.ok()) {
    LOG("firewall rule not added, the program's folder is refused: {}, {}", verdict.Describe(),
        base::TrustErrorCode(verdict));
    return;
  }
  // Declared before `rules`, so it is destroyed after them and the COM objects are released before
  // CoUninitialize.
  ScopedFirewallCom com;
  if (!com.usable()) return;
  std::unique_ptr<FirewallRuleSet> rules = g_firewall_rule_set.Get()();
  if (!rules) return;
  if (std::unique_ptr<FirewallRule> existing = rules->Find(name)) {
    const bool updated = UpdateFirewallRule(*existing, application);
    existing.reset();
    if (updated) return;
    // A rule that could not be repaired is replaced: removed, then added anew below.
    rules->Remove(name);
  }
  rules->AddAllowRule(name, application);
}

void RemoveFirewallRule(const std::wstring& name) {
  ScopedFirewallCom com;
  if (!com.usable()) return;
  std::unique_ptr<FirewallRuleSet> rules = g_firewall_rule_set.Get()();
  if (!rules) return;
  // The found rule is a temporary destroyed with the condition, before Remove runs; with no rule
  // of that name, Remove is never called.
  if (rules->Find(name)) rules->Remove(name);
}

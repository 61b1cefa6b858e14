#include "registry_redirect.h"

#include <wincrypt.h>

#include "scratch.h"

namespace test {

namespace {
constexpr wchar_t kTestsKey[] = L"Software\\CorvaneTests";

// Opens the real HKCU even while HKCU itself is redirected.
HKEY RealUserRoot() {
  HKEY user = nullptr;
  ::RegOpenCurrentUser(KEY_ALL_ACCESS, &user);
  return user;
}
// The system's certificate code reads its stores, chain settings and its default crypto
// provider's registration from the machine registry the first time a process needs them; done
// under a redirected registry, it finds an empty one and later verifications refuse every root
// (a hash or signature check without a provider fails). Let it read the real registry first.
// Opening the Root store alone does not reach the provider when another process happens to be
// loading the system's roots at that moment, so a certificate hash asks for it outright.
void WarmUpCertificateChains() {
  static const bool done = [] {
    if (HCERTSTORE root = ::CertOpenSystemStoreW(0, L"ROOT")) ::CertCloseStore(root, 0);
    const BYTE any[] = {0};
    BYTE digest[32];
    for (ALG_ID alg : {CALG_SHA1, CALG_SHA_256}) {
      DWORD size = sizeof(digest);
      ::CryptHashCertificate(0, alg, 0, any, sizeof(any), digest, &size);
    }
    HCERTSTORE roots = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof(config);
    config.hExclusiveRoot = roots;
    HCERTCHAINENGINE engine = nullptr;
    if (::CertCreateCertificateChainEngine(&config, &engine)) ::CertFreeCertificateChainEngine(engine);
    if (roots) ::CertCloseStore(roots, 0);
    return true;
  }();
  (void)done;
}
}  // namespace

ScopedRegistryRedirect::ScopedRegistryRedirect(Classes classes) {
  WarmUpCertificateChains();
  root_ = std::wstring(kTestsKey) + L"\\redirect-" + NewGuidText();
  HKEY user = RealUserRoot();
  ::RegCreateKeyExW(user, (root_ + L"\\HKLM").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &machine_, nullptr);
  ::RegCreateKeyExW(user, (root_ + L"\\HKCU").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &user_, nullptr);
  const std::wstring classes_key =
      classes == Classes::kUserClasses ? root_ + L"\\HKCU\\Software\\Classes" : root_ + L"\\HKCR";
  ::RegCreateKeyExW(user, classes_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &classes_, nullptr);
  ::RegCloseKey(user);
  ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_);
  ::RegOverridePredefKey(HKEY_CURRENT_USER, user_);
  ::RegOverridePredefKey(HKEY_CLASSES_ROOT, classes_);
}

ScopedRegistryRedirect::~ScopedRegistryRedirect() {
  ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  ::RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
  if (classes_) ::RegCloseKey(classes_);
  if (machine_) ::RegCloseKey(machine_);
  if (user_) ::RegCloseKey(user_);
  HKEY user = RealUserRoot();
  ::RegDeleteTreeW(user, root_.c_str());
  ::RegCloseKey(user);
}

ScratchRegKey::ScratchRegKey() {
  path_ = std::wstring(kTestsKey) + L"\\key-" + NewGuidText();
  HKEY key = nullptr;
  HKEY user = RealUserRoot();
  ::RegCreateKeyExW(user, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (key) ::RegCloseKey(key);
  ::RegCloseKey(user);
}

ScratchRegKey::~ScratchRegKey() {
  HKEY user = RealUserRoot();
  ::RegDeleteTreeW(user, path_.c_str());
  ::RegCloseKey(user);
}

}  // namespace test

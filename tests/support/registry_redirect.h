#pragma once
// Registry isolation for in-process tests: HKLM, HKCU and HKCR of this process are
// redirected into a scratch key under the real HKCU, which is deleted when the scope ends.
// The 64-bit view (KEY_WOW64_64KEY) of HKLM and HKCU follows the redirect. Under Wine an
// open of HKCR with KEY_WOW64_64KEY reaches the real HKCR instead: read HKCR back without it.

#include <windows.h>

#include <string>

namespace test {

class ScopedRegistryRedirect {
 public:
  // What HKEY_CLASSES_ROOT shows. Windows merges it key by key from HKCU\Software\Classes over
  // HKLM\Software\Classes, and a key that exists under the user's classes takes the writes
  // made through it (Wine shows the machine's classes only).
  enum class Classes {
    kOwnKey,       // a scratch key of its own
    kUserClasses,  // the redirected HKCU\Software\Classes: every key as one the user made first
  };
  explicit ScopedRegistryRedirect(Classes classes = Classes::kOwnKey);
  ~ScopedRegistryRedirect();
  ScopedRegistryRedirect(const ScopedRegistryRedirect&) = delete;
  ScopedRegistryRedirect& operator=(const ScopedRegistryRedirect&) = delete;

  // Full path of the scratch key below the real HKEY_CURRENT_USER.
  const std::wstring& root() const { return root_; }

 private:
  std::wstring root_;
  HKEY machine_ = nullptr;
  HKEY user_ = nullptr;
  HKEY classes_ = nullptr;
};

// A key under the real HKCU\Software\CorvaneTests that is removed when the scope ends,
// for tests that must touch the real registry (other processes see it).
class ScratchRegKey {
 public:
  ScratchRegKey();
  ~ScratchRegKey();
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

}  // namespace test

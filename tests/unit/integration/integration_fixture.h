#pragma once
// A product environment for the Windows-integration tests: redirected registry, the product
// key initialised, and an install folder (with a blank in its path) in a scratch folder.

#include <windows.h>

#include <filesystem>
#include <string>

#include "base/registry.h"
#include "product/multi_inst.h"
#include "registry_redirect.h"
#include "scratch.h"

namespace test {

class ProductEnvironment {
 public:
  ProductEnvironment() {
    MultiInst::GetInstance().Init(L"Corvane");
    install_dir_ = scratch_.path() / L"Program Files" / L"Pelkrow" / L"Corvane";
    std::filesystem::create_directories(install_dir_);
    MultiInst::GetInstance().SetInstallPath(install_dir_.wstring());
  }
  ~ProductEnvironment() { MultiInst::GetInstance().SetInstallPath(L""); }

  std::wstring AppDir() const { return (install_dir_ / L"Application").wstring(); }
  std::wstring Launcher() const { return AppDir() + L"\\CorvaneLauncher.exe"; }
  const std::filesystem::path& scratch() const { return scratch_.path(); }
  std::wstring ProductKey() const { return MultiInst::GetInstance().GetRegKey(0); }
  void SetClientTypeValue(int32_t type) {
    RegSetQword(HKEY_CURRENT_USER, ProductKey(), L"ClientType", static_cast<uint64_t>(static_cast<int64_t>(type)));
  }

 private:
  ScopedRegistryRedirect redirect_;
  ScratchDir scratch_{L"integration"};
  std::filesystem::path install_dir_;
};

}  // namespace test

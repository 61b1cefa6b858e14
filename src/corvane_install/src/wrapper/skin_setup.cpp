#include "wrapper/skin_setup.h"

#include <string>

#include "base/text_helpers.h"
#include "paint_manager.h"
#include "resource_ids.h"

bool SetUpWindowSkin(HMODULE module) {
  DuiLib::CPaintManagerUI::SetInstance(module);
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) length = ::GetModuleFileNameW(nullptr, path.data(), MAX_PATH);
  path.resize(length < path.size() ? length : 0);
  DuiLib::CPaintManagerUI::SetResourcePath(path.substr(0, path.size() - NameOfPath(path).size()));
  DuiLib::CPaintManagerUI::SetResourceType(DuiLib::ResourceType::kZip);

  HRSRC info = ::FindResourceW(module, MAKEINTRESOURCEW(IDR_SKIN_ZIP), L"ZIPRES");
  if (!info) return false;
  HGLOBAL data = ::LoadResource(module, info);
  const DWORD size = ::SizeofResource(module, info);
  const void* bytes = data ? ::LockResource(data) : nullptr;
  if (!bytes || size == 0) return false;
  return DuiLib::CPaintManagerUI::SetResourceZip(bytes, size);
}

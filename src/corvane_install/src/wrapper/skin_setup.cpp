#include "wrapper/skin_setup.h"

#include <string>

#include "paint_manager.h"
#include "resource_ids.h"

bool SetUpWindowSkin(HMODULE module) {
  DuiLib::CPaintManagerUI::SetInstance(module);
  // The skin is the embedded archive and nothing else: no resource folder is set, so no name is
  // ever read from beside the program (often the user's downloads).
  DuiLib::CPaintManagerUI::SetResourceType(DuiLib::ResourceType::kZip);

  HRSRC info = ::FindResourceW(module, MAKEINTRESOURCEW(IDR_SKIN_ZIP), L"ZIPRES");
  if (!info) return false;
  HGLOBAL data = ::LoadResource(module, info);
  const DWORD size = ::SizeofResource(module, info);
  const void* bytes = data ? ::LockResource(data) : nullptr;
  if (!bytes || size == 0) return false;
  return DuiLib::CPaintManagerUI::SetResourceZip(bytes, size);
}

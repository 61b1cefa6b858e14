#pragma once
// The store's shortcuts on the user's desktop and in the all-users Start menu. A shortcut of
// the same name that belongs to something else is never overwritten. COM must already be
// initialised on the calling thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/seam.h"

struct ShellLinkSpec {
  std::wstring target;
  std::wstring link_path;  // the file name on entry; the full path once a folder was chosen
  std::wstring arguments;
  std::wstring description;
  std::wstring icon_location;
};

// "PelkrowPavoro-畅玩手机软件游戏"
inline constexpr wchar_t kStoreShortcutName[] = L"PelkrowPavoro-\u7545\u73a9\u624b\u673a\u8f6f\u4ef6\u6e38\u620f";

bool CreateShellLink(const ShellLinkSpec& spec);
// Whether the link's target path contains the product word (case-sensitive); false for
// anything that is not a readable link.
bool LinkPointsToProduct(const std::wstring& link_path);
bool CreateDesktopShortcut(ShellLinkSpec& spec);
bool CreateStartMenuShortcut(ShellLinkSpec& spec);

using ShortcutCreator = bool (*)(ShellLinkSpec&);
bool CreateStoreLink(ShortcutCreator create, int32_t entry_code);
// The desktop link with entry code 2; sets the desktop-link mark when it was saved.
void CreateStoreDesktopLink();
// The Start-menu link with entry code 4.
bool CreateStoreStartMenuLink();

std::wstring GetStoreShortcutName();
void WriteLastLnk(const std::wstring& name);

// The folder for a CSIDL (desktop, common programs); tests point it at scratch folders.
using LinkFolderQuery = std::function<std::optional<std::wstring>(int csidl)>;
extern base::Seam<LinkFolderQuery> g_link_folder_query;

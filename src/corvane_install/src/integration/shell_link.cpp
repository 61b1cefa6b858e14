#include "integration/shell_link.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
#include <optional>
#include <unordered_map>

#include "base/link_file.h"
#include "base/no_follow_tree.h"
#include "base/registry.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "base/user_rights.h"
#include "integration/store_programs.h"
#include "product/multi_inst.h"
#include "product/reg_mark.h"

namespace {

std::optional<std::wstring> PlatformLinkFolder(int csidl) {
  wchar_t path[MAX_PATH] = {};
  if (csidl == CSIDL_DESKTOP) {
    if (!::SHGetSpecialFolderPathW(nullptr, path, CSIDL_DESKTOP, TRUE)) return std::nullopt;
    return std::wstring(path);
  }
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return std::nullopt;
  return std::wstring(path);
}

// Whether anything stands at the name, judged as itself (a link too).
bool PathExists(const std::wstring& path) { return base::PathAttributesNoFollow(path) != 0; }

bool CreateShortcutIn(int csidl, ShellLinkSpec& spec) {
  // The user's desktop is the user's own place: looked at, cleared and written with the user's
  // rights. The common Start menu is the administrators' and is written as administrator.
  std::optional<base::UserRightsScope> rights;
  if (csidl == CSIDL_DESKTOP) {
    rights.emplace("desktop link");
    if (!rights->ok()) return false;
  }
  const LinkFolderQuery query = g_link_folder_query.Get();
  const std::optional<std::wstring> folder = query ? query(csidl) : PlatformLinkFolder(csidl);
  if (!folder) return false;
  spec.link_path = *folder + L"\\" + spec.link_path;
  // A link at the name is foreign too: only a plain file is read to learn whose it is.
  if (PathExists(spec.link_path) &&
      !(base::PlainFileInFolder(*folder, NameOfPath(spec.link_path)) && LinkPointsToProduct(spec.link_path))) {
    // Something foreign holds the name: the store's link takes a name of its own beside it.
    const std::filesystem::path taken(spec.link_path);
    // "-手机版"
    const std::wstring own = taken.stem().wstring() + L"-\u624b\u673a\u7248" + taken.extension().wstring();
    spec.link_path = *folder + L"\\" + own;
    // Removed by its name in the held folder: a link there goes as a link.
    if (PathExists(spec.link_path)) base::RemoveFileInFolderNoFollow(*folder, own);
  }
  return CreateShellLink(spec);
}

}  // namespace

base::Seam<LinkFolderQuery> g_link_folder_query;

bool CreateShellLink(const ShellLinkSpec& spec) {
  base::ComPtr<IShellLinkW> link;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()))) {
    return false;
  }
  link->SetPath(spec.target.c_str());
  link->SetDescription(spec.description.c_str());
  if (!spec.arguments.empty()) link->SetArguments(spec.arguments.c_str());
  if (!spec.icon_location.empty()) link->SetIconLocation(spec.icon_location.c_str(), 0);
  // The user may change every folder on the link's path: the file is written by its name into
  // the folder held from the drive root down, never through a link.
  return base::SaveShellLinkNoFollow(link.get(), FolderOfPath(spec.link_path), NameOfPath(spec.link_path)) == S_OK;
}

bool LinkPointsToProduct(const std::wstring& link_path) {
  base::ComPtr<IShellLinkW> link;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()))) {
    return false;
  }
  base::ComPtr<IPersistFile> file = link.As<IPersistFile>(IID_IPersistFile);
  if (!file || FAILED(file->Load(link_path.c_str(), STGM_READ))) return false;
  wchar_t target[MAX_PATH] = {};
  if (FAILED(link->GetPath(target, MAX_PATH, nullptr, SLGP_UNCPRIORITY | SLGP_RAWPATH))) return false;
  return std::wstring(target).find(L"Corvane") != std::wstring::npos;
}

bool CreateDesktopShortcut(ShellLinkSpec& spec) { return CreateShortcutIn(CSIDL_DESKTOP, spec); }

bool CreateStartMenuShortcut(ShellLinkSpec& spec) { return CreateShortcutIn(CSIDL_COMMON_PROGRAMS, spec); }

bool CreateStoreLink(ShortcutCreator create, int32_t entry_code) {
  ShellLinkSpec spec;
  spec.target = store_programs::LauncherPath(MultiInst::GetInstance().GetComponentDir(1, false));
  spec.arguments = store_programs::LauncherLinkArguments(entry_code);
  spec.link_path = std::wstring(kStoreShortcutName) + L".lnk";
  if (entry_code == static_cast<int32_t>(store_programs::LauncherEntry::kDesktopLink)) {
    const std::wstring name = GetStoreShortcutName();
    spec.link_path = name + L".lnk";
    WriteLastLnk(name);
  }
  return create(spec);
}

void CreateStoreDesktopLink() {
  if (CreateStoreLink(&CreateDesktopShortcut, static_cast<int32_t>(store_programs::LauncherEntry::kDesktopLink))) {
    RegMark(L"pccvn.sdk.desktop_link.mark").Set();
  }
}

bool CreateStoreStartMenuLink() {
  return CreateStoreLink(&CreateStartMenuShortcut, static_cast<int32_t>(store_programs::LauncherEntry::kStartMenuLink));
}

std::wstring GetStoreShortcutName() {
  // "Pavoro：小游戏盒子"
  static const std::unordered_map<int32_t, std::wstring> kNames = {
      {4, L"Pavoro\uff1a\u5c0f\u6e38\u620f\u76d2\u5b50"},
  };
  const auto found = kNames.find(GetClientType());
  return found != kNames.end() ? found->second : std::wstring(kStoreShortcutName);
}

void WriteLastLnk(const std::wstring& name) {
  RegSetString(HKEY_CURRENT_USER, MultiInst::GetInstance().GetEnvRegKey() + L"\\Values", L"LastLnk", name);
}

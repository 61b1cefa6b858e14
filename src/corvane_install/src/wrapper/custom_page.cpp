// The custom-install card: folder choice, disk facts and the space line, the three options.
#include <windows.h>

#include <cwctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/admin_folder.h"
#include "base/folder_trust.h"
#include "base/held_chain.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "global_config.h"
#include "log/logger.h"
#include "wrapper/disk_space.h"
#include "wrapper/install_window.h"
#include "wrapper/path_guard.h"

using namespace DuiLib;
namespace fs = std::filesystem;

std::wstring FormatByteSize(uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
  double shown = value;
  const wchar_t* unit = L"B";
  if (value >= kTB) {
    shown = value / kTB, unit = L"TB";
  } else if (value >= kGB) {
    shown = value / kGB, unit = L"GB";
  } else if (value >= kMB) {
    shown = value / kMB, unit = L"MB";
  } else if (value >= kKB) {
    shown = value / kKB, unit = L"KB";
  }
  std::wstring text = fmt::format(L"{:.2f} {}", shown, unit);
  if (text.size() > 63) text.resize(63);
  return text;
}

std::optional<DiskInfo> FindDriveRecord(const std::vector<DiskInfo>& list, const std::wstring& folder) {
  if (folder.empty()) return std::nullopt;
  for (const auto& info : list) {
    // The drive list's roots are upper case, as are the folders the installer derives; a folder
    // typed in lower case is measured directly instead.
    if (!info.Root.empty() && info.Root[0] == folder[0]) return info;
  }
  return std::nullopt;
}

std::wstring DataFolderOf(const std::wstring& install_dir) {
  std::wstring trimmed = install_dir;
  while (trimmed.size() > 3 && (trimmed.back() == L'\\' || trimmed.back() == L'/')) trimmed.pop_back();
  const fs::path dir(trimmed);
  fs::path parent = dir.has_relative_path() ? dir.parent_path() : dir;
  // "D:\Corvane" has the parent "D:\"; keep its separator so the join stays on the root.
  return (parent / L"CorvaneData").wstring();
}

namespace {

// Why the rule refused a chosen folder, in words the person can act on.
std::wstring RefusedFolderText(const base::TrustVerdict& verdict) {
  // The dialog runs with the desktop user's rights: a folder made with its "New Folder" button is
  // that user's own, not another user's, and only an administrator's folder can take the install.
  const std::wstring desktop_user = base::g_folder_security.Get().desktop_user();
  if (verdict.fault == base::TrustFault::kOwner && !desktop_user.empty() &&
      ::CompareStringOrdinal(verdict.owner.c_str(), -1, desktop_user.c_str(), -1, TRUE) == CSTR_EQUAL) {
    return L"该目录或其上级目录不是以管理员权限创建的，无法安装到这里，请选择磁盘根目录或由管理员创建的目录";
  }
  if (base::IsChoiceOthersMayChange(verdict)) {
    return L"其他用户可以更改该目录或其上级目录，无法安装到这里，请选择磁盘根目录或只有管理员可以更改的目录";
  }
  // A name the system reads otherwise than as itself (one ending in spaces or dots, a device's
  // name such as "NUL"): the install's own opens of the path would reach another folder. It is
  // neither a link nor another user's, and saying so would send the person looking for one.
  if (verdict.fault == base::TrustFault::kUnreadable && verdict.error == ERROR_BAD_PATHNAME) {
    return L"该目录或其上级目录的名称以空格或句点结尾，或是设备名，无法安装到这里，请选择其他目录";
  }
  return L"该目录或其上级目录是链接，或属于其他用户，无法安装到这里，请选择其他目录";
}

}  // namespace

DiskInfo InstallWindow::GetDirectoryDiskInfo(const std::wstring& folder) {
  const GConfig& config = GetGConfig();
  if (folder.empty()) LOG("install_directory empty!");
  if (auto found = FindDriveRecord(config.disk_list, folder)) return *found;
  LOG("not found in disk_info_list. install_directory:{}", WideToUtf8(folder));
  DiskInfo info;
  info.Root = folder;
  // Only the drive's root of a local drive is measured, never the folder by its path: the folder
  // may be one the rule refused (a link that leads elsewhere, to a share whose server would be
  // handed this process's logon).
  const std::wstring root = IsDriveFolder(folder) ? folder.substr(0, 3) : std::wstring();
  if (root.empty() || !base::JudgeLocalPath(root).ok()) {
    LOG("free space not measured, not on a local drive: {}", WideToUtf8(folder));
  } else {
    ULARGE_INTEGER available{}, total{};
    if (::GetDiskFreeSpaceExW(root.c_str(), &available, &total, nullptr)) {
      info.Total = total.QuadPart;
      info.Free = available.QuadPart;
    }
    info.System = IsOnSystemDrive(root);
    info.SSD = IsSsdDrive(root);
    info.USB = IsUsbDrive(root);
  }
  info.Enough = static_cast<int64_t>(info.Free) >= config.disk_space_required;
  return info;
}

std::wstring InstallWindow::FormatFreeSpace(const std::wstring& folder) {
  const uint64_t free = GetDirectoryDiskInfo(folder).Free;
  const bool short_of_space = static_cast<int64_t>(free) < GetGConfig().disk_space_required;
  return short_of_space ? fmt::format(L"剩余{}", FormatByteSize(free)) : fmt::format(L"可用空间{}", FormatByteSize(free));
}

void InstallWindow::ShowSpaceState(const std::wstring& folder) {
  if (!left_space_label_) return;
  const DiskInfo info = GetDirectoryDiskInfo(folder);
  const bool short_of_space = static_cast<int64_t>(info.Free) < GetGConfig().disk_space_required;
  left_space_label_->SetText(short_of_space ? fmt::format(L"剩余{}", FormatByteSize(info.Free))
                                            : fmt::format(L"可用空间{}", FormatByteSize(info.Free)));
  left_space_label_->SetTextColor(short_of_space ? 0xFFFF5F5D : 0xFF888888);
  enough_space_ = !short_of_space;
}

void InstallWindow::ShowDiskKind(const std::wstring& folder) {
  if (!disk_label_) return;
  // The skin sets the text from the badge's left edge and sizes the badge so that these left
  // margins put each word in its middle ("HDD" is the wider word).
  if (GetDirectoryDiskInfo(folder).SSD) {
    disk_label_->SetText(L"SSD");
    disk_label_->SetTextPadding(RECT{8, 0, 0, 3});
  } else {
    disk_label_->SetText(L"HDD");
    disk_label_->SetTextPadding(RECT{4, 0, 0, 3});
  }
}

void InstallWindow::SetUpDiskSpace() {
  const GConfig& config = GetGConfig();
  if (config.disk_space_required > 0 && need_space_label_ && left_space_label_) {
    m_pm.SetTimer(left_space_label_, kDiskSpaceTimerId, kDiskSpacePeriodMs);
    need_space_label_->SetText(
        fmt::format(L"所需剩余空间{}", FormatByteSize(static_cast<uint64_t>(config.disk_space_required))));
    ShowSpaceState(config.install_dir);
    EnableInstallButton(authorize_option_ && authorize_option_->IsSelected());
  } else if (space_info_layout_) {
    space_info_layout_->SetVisible(false);
  }
  ShowDiskKind(config.install_dir);
}

void InstallWindow::RefreshDiskSpace() {
  // Asks the gateway for the app's space need again as long as no reply is held (a failed first
  // request), then measures the drives against it.
  GConfig& config = GetGConfig();
  config.RefreshDiskList();
  // The line and the main button follow only where the line is on screen (the custom card).
  if (!space_info_layout_ || !left_space_label_ || !authorize_option_ || !space_info_layout_->IsShownOnScreen()) return;
  if (need_space_label_ && config.disk_space_required > 0)
    need_space_label_->SetText(
        fmt::format(L"所需剩余空间{}", FormatByteSize(static_cast<uint64_t>(config.disk_space_required))));
  ShowSpaceState(chosen_folder_);
  EnableInstallButton(authorize_option_->IsSelected());
}

void InstallWindow::OnClickButtonBrowse() {
  if (services_.report_click) services_.report_click("custom_install_card", "browse_btn", {});
  const std::string asked_from = current_card_;
  const std::optional<std::wstring> picked =
      services_.pick_folder ? services_.pick_folder(GetHWND()) : std::optional<std::wstring>(std::wstring());
  // The window's messages go on while the chooser is out: the install may have started meanwhile
  // and read the folder. An answer taken then would show one folder while the install uses
  // another; nor is a failed choice told over the installing card.
  if (current_card_ != asked_from) {
    LOG("folder choice: the window moved from {} to {} while the chooser was out; its answer is not taken",
        asked_from, current_card_);
    return;
  }
  if (!picked) {
    // The path edit takes no typing: without the dialog the person could not choose at all.
    ShowBox(Box("folder_dialog_tip_card", L"安装建议", L"无法打开选择文件夹的窗口，请稍后重试", L"确定"));
    return;
  }
  ChooseFolder(*picked);
}

void InstallWindow::ChooseFolder(const std::wstring& selected) {
  if (selected.empty() || selected.size() > MAX_PATH) return;
  auto refuse = [&] {
    // A path on no lettered drive (a share, a device path, Wine's host tree) has no drive to
    // name: its first character is no letter.
    ShowBox(Box("removeable_tip_card", L"安装建议",
                IsDriveFolder(selected)
                    ? fmt::format(
                          L"该目录所在的{}盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）",
                          std::wstring(1, selected[0]))
                    : std::wstring(
                          L"该目录不在本地硬盘分区上，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）"),
                L"确定"));
  };
  // Only a folder on a lettered drive can hold the install; a share or a device path cannot.
  if (!IsDriveFolder(selected)) {
    LOG("chosen folder refused: not on a drive letter");
    refuse();
    return;
  }
  // Judged before anything is made in it, as the install folder it leads to: a level that is a
  // link, or that another user owns, could send the elevated install elsewhere or let that user
  // swap what it puts there; one that others may change (elevated) would let them swap the
  // programs that every account's commands name.
  const std::wstring candidate = (fs::path(selected) / L"Corvane").wstring();
  if (const base::TrustVerdict verdict = base::JudgeChosenFolder(candidate); !verdict.ok()) {
    LOG("chosen folder refused: {}", verdict.Describe());
    // Elevated, a removable volume is refused as a drive that is no local hard disk is.
    if (verdict.fault == base::TrustFault::kRemovable) {
      refuse();
      return;
    }
    ShowBox(Box("folder_refused_tip_card", L"安装建议", RefusedFolderText(verdict), L"确定"));
    return;
  }
  // Nothing is made at the moment of choice: made by its path, a missing level would be made
  // wherever a link put in its way after the judgement points (a share's server would get this
  // process's logon). The dialog hands back folders that exist; the install makes what is
  // missing below, through the chain it holds from the drive's root. The check opens each level
  // inside the one above, following no link, and makes or removes nothing.
  // The folder looked for and the install folder kept are named as the judgement read them
  // (base::ReadFolderLevels): "C:\Games." is "C:\Games", never a folder named "Games." that the
  // install's own opens of the path would not reach.
  const std::vector<std::wstring> levels = base::ChainLevels(candidate);
  if (base::HeldFolderChain existing; const DWORD error = levels.size() < 2 ? static_cast<DWORD>(ERROR_BAD_PATHNAME)
                                                                          : existing.OpenFromRoot(levels[levels.size() - 2], false)) {
    LOG("chosen folder refused, it is not an existing folder: {}", error);
    ShowBox(Box("folder_refused_tip_card", L"安装建议", L"该目录不存在，无法安装到这里，请选择其他目录", L"确定"));
    return;
  }
  const wchar_t letter = static_cast<wchar_t>(std::towupper(selected[0]));
  if (!(services_.is_ntfs_or_refs && services_.is_ntfs_or_refs(letter))) {
    refuse();
    return;
  }
  if (install_path_edit_) install_path_edit_->SetText(levels.back());
  chosen_folder_ = levels.back();
  RefreshDiskSpace();
  ShowDiskKind(chosen_folder_);
}

void InstallWindow::OnOptionClick(COptionUI* option) {
  InstallConfig& config = GetGConfig().config;
  // The click comes before the option flips.
  const bool now = !option->IsSelected();
  const char* element = "";
  if (option == start_menu_option_) {
    config.create_start_menu_link = now ? 1 : 0;
    element = "start_menu_option";
  } else if (option == desktop_link_option_) {
    config.create_desktop_link = now ? 1 : 0;
    // The link step asks whether the user decided, not only what.
    GetGConfig().desktop_link_chosen = true;
    element = "desktop_link_option";
  } else {
    config.auto_start_market = now ? 1 : 0;
    element = "auto_start_option";
  }
  if (services_.report_click)
    services_.report_click("custom_install_card", element, {{"setup", now ? "enable" : "disable"}});
}

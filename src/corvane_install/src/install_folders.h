#pragma once
// The install drive and the three folders derived from it (install, data beside it, component
// folder inside the data folder), the disk list the window shows, and the helpers they share.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/folder_trust.h"
#include "probe/drives.h"
#include "probe/suitable_disk.h"

inline constexpr int64_t kDefaultDiskSpaceRequired = 21474836480;  // 20 GiB

// Where the folder choice takes its facts from; tests replace them with recorded lists.
struct DiskSources {
  std::function<std::optional<std::string>(const std::string& app_id)> request_app_info;
  std::function<std::vector<DiskInfo>(uint64_t required)> list_fixed_drives;
  std::function<SuitableDisk()> list_physical_disks;
  std::function<std::pair<SuitableDisk, SuitableDisk>(wchar_t letter)> physical_disk_for_drive;

  static DiskSources Process();
};

std::wstring InstallFolderFor(wchar_t letter);
std::wstring DataFolderFor(wchar_t letter);
// The folder the user chose for `install_dir`: empty for the standard layout
// ("X:\Program Files\<maker>\<product>", judged by the folder rule throughout), else the install
// folder itself (its levels are judged as a chosen folder's).
std::wstring ChosenInstallFolder(const std::wstring& install_dir);
// Whether the standard install and data folders on `letter` pass the folder rule (the levels
// that exist); a failing drive is logged with its level, owner and right.
bool DefaultFoldersTrusted(wchar_t letter);
// Elevated, whether the folder rule refuses `letter`'s root as a removable volume.
bool OnRemovableVolume(wchar_t letter);

// Bytes the app needs, from the app-detail "data" text; 20 GiB whenever it cannot be read.
int64_t ParseAppDiskSpace(const std::string& app_detail_json);
std::optional<int64_t> ReadDiskSpaceRequired(const nlohmann::json& value);

// The download folder the user named, as read and held when usable (as a named folder), else
// `fallback`.
std::wstring ValidDirectoryOr(const std::wstring& candidate, const std::wstring& fallback);
std::wstring NormalizeDirectory(const std::wstring& candidate);
// Rooted (a drive with its separator, or a share; elevated, a local drive only), accepted by
// `judge` (base::HoldChosenFolder for an install folder, base::HoldNamedFolder for the download
// folder), and existing or creatable: the judge makes what is missing inside the levels it holds,
// with the program folders' rights given at creation, and the chain is let go on return. The
// judge's verdict goes to `verdict` when given (a fault-free one when it was not asked); the
// folder as the judge read and held it (base::ReadFolderLevels: "C:\inst." is "C:\inst") to
// `held_path` when usable: what the caller then uses, writes and registers.
using FolderJudge = base::TrustVerdict (*)(const std::wstring& folder, base::HeldFolderChain* chain);
bool IsDirectoryUsable(const std::wstring& folder, FolderJudge judge, base::TrustVerdict* verdict = nullptr,
                       std::wstring* held_path = nullptr);

std::string DiskInfoToString(const DiskInfo& info);
std::string DiskInfoListToString(const std::vector<DiskInfo>& list);

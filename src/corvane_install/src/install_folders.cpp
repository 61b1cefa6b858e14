#include "install_folders.h"

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/xchar.h>

#include "base/bounded_json.h"
#include "base/admin_folder.h"
#include "base/folder_trust.h"
#include "base/no_follow_tree.h"
#include "base/system_helpers.h"
#include "product/product_names.h"
#include "global_config.h"
#include "log/logger.h"
#include "tool/installer_report.h"
#include "tool/app_info_fetcher.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kNamedDriveFound = 10;

const char* YesNo(bool flag) { return flag ? "Y" : "N"; }

std::string LetterText(wchar_t letter) { return WideToAnsi(std::wstring(1, letter)); }

uint64_t MibToBytes(uint64_t mib) { return mib << 20; }

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "X:" at the start: the option names a drive, not a relative folder that merely begins with
// a letter.
bool NamesDrive(const std::wstring& path) { return path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == L':'; }

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Two separators and a server name, as in \\server\share.
bool IsShareRoot(const std::wstring& path) {
  return path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]);
}

int64_t RequiredBytes(const json& member) {
  if (member.is_number_unsigned()) {
    const uint64_t value = member.get<uint64_t>();
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(value);
  } else if (member.is_number_integer()) {
    return member.get<int64_t>();
  } else if (member.is_number_float()) {
    const double value = std::trunc(member.get<double>());
    if (std::isfinite(value) && value >= -9.2e18 && value <= 9.2e18) return static_cast<int64_t>(value);
  } else {
    throw json::type_error::create(302, "disk_space_required must be a number", &member);
  }
  throw json::out_of_range::create(406, "disk_space_required is out of range", &member);
}

}  // namespace

DiskSources DiskSources::Process() {
  DiskSources sources;
  sources.request_app_info = [](const std::string& app_id) { return RequestAppInfo(app_id); };
  sources.list_fixed_drives = [](uint64_t required) { return ListFixedDrives(required); };
  sources.list_physical_disks = [] { return ListPhysicalDisks(); };
  sources.physical_disk_for_drive = [](wchar_t letter) { return GetPhysicalDiskForDrive(letter); };
  return sources;
}

std::wstring InstallFolderFor(wchar_t letter) {
  return fmt::format(L"{}:\\Program Files\\{}\\{}", letter, product_names::kMaker, product_names::kProduct);
}

std::wstring DataFolderFor(wchar_t letter) {
  return fmt::format(L"{}:\\Program Files\\{}\\{}", letter, product_names::kMaker, product_names::kDataFolder);
}

std::wstring ChosenInstallFolder(const std::wstring& install_dir) {
  std::wstring folder = install_dir;
  while (folder.size() > 3 && IsSeparator(folder.back())) folder.pop_back();
  const bool standard = NamesDrive(folder) &&
                        ::CompareStringOrdinal(folder.c_str(), -1, InstallFolderFor(folder[0]).c_str(), -1, TRUE) == CSTR_EQUAL;
  return standard ? std::wstring() : folder;
}

bool DefaultFoldersTrusted(wchar_t letter) {
  for (const std::wstring& folder : {InstallFolderFor(letter), DataFolderFor(letter)}) {
    const base::TrustVerdict verdict = base::JudgeFolderChain(folder, base::FolderUse::kContents);
    if (!verdict.ok()) {
      LOG("drive {} skipped, its program folders are not trusted: {}", LetterText(letter), verdict.Describe());
      return false;
    }
  }
  return true;
}

bool OnRemovableVolume(wchar_t letter) {
  return base::JudgeFolderChain(std::wstring{letter, L':', L'\\'}, base::FolderUse::kPath).fault ==
         base::TrustFault::kRemovable;
}

std::optional<int64_t> ReadDiskSpaceRequired(const json& value) {
  if (!value.is_object()) throw json::type_error::create(302, "ext_info must be an object", &value);
  const auto it = value.find("disk_space_required");
  if (it == value.end()) return std::nullopt;
  return RequiredBytes(*it);
}

int64_t ParseAppDiskSpace(const std::string& app_detail_json) {
  try {
    const json detail = base::ParseBoundedJson(app_detail_json);
    const json& apps = detail.at("apps");
    if ((!apps.is_array() && !apps.is_object()) || apps.empty()) return kDefaultDiskSpaceRequired;
    const json& first = apps.is_array() ? apps.front() : apps.begin().value();
    const json& ext_info = first.at("ext_info");
    if (!ext_info.is_string()) return kDefaultDiskSpaceRequired;
    return ReadDiskSpaceRequired(base::ParseBoundedJson(ext_info.get_ref<const std::string&>())).value_or(kDefaultDiskSpaceRequired);
  } catch (const json::exception&) {
    return kDefaultDiskSpaceRequired;
  }
}

std::wstring NormalizeDirectory(const std::wstring& candidate) {
  std::wstring text = candidate;
  std::replace(text.begin(), text.end(), L'/', L'\\');
  // The library's lexical normalisation folds the two leading separators of a share into one,
  // which would turn \\server\share into a folder on the current drive: keep them aside.
  const bool share = IsShareRoot(text);
  if (share) text.erase(0, 2);
  text = fs::path(text).lexically_normal().wstring();
  if (share) text.insert(0, L"\\\\");
  while (!text.empty() && text.back() == L'\\') text.pop_back();
  if (!text.empty() && text.back() == L':') text.push_back(L'\\');
  return text;
}

bool IsDirectoryUsable(const std::wstring& folder, FolderJudge judge, base::TrustVerdict* verdict,
                       std::wstring* held_path) {
  const bool rooted_drive = NamesDrive(folder) && folder.size() >= 3 && IsSeparator(folder[2]);
  if (!rooted_drive && !IsShareRoot(folder)) return false;
  // Judged level by level from the root on the handles that are then held, and what is missing
  // made inside them: a level swapped for a link after its judgement cannot send what is made
  // elsewhere. The stage that uses the folder holds it again the same way.
  base::HeldFolderChain chain;
  const base::TrustVerdict judged = judge(folder, &chain);
  if (verdict) *verdict = judged;
  // The folder made and held is named as the judge read it, never as the text spelled it.
  if (judged.ok() && held_path) *held_path = chain.path();
  return judged.ok();
}

std::wstring ValidDirectoryOr(const std::wstring& candidate, const std::wstring& fallback) {
  std::wstring held;
  return IsDirectoryUsable(NormalizeDirectory(candidate), &base::HoldNamedFolder, nullptr, &held) ? held : fallback;
}

std::string DiskInfoToString(const DiskInfo& info) {
  return fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]", WideToUtf8(info.Root),
                     info.Total, info.Free, YesNo(info.System), YesNo(info.SSD), YesNo(info.USB),
                     YesNo(info.Enough));
}

std::string DiskInfoListToString(const std::vector<DiskInfo>& list) {
  std::string text;
  for (const DiskInfo& info : list) {
    if (!text.empty()) text += " | ";
    text += DiskInfoToString(info);
  }
  return text;
}

void GConfig::InitDefaultDirectory() {
  wchar_t letter = L'C';
  if (install_by_sdk != 0 || !install_directory_option.empty()) {
    letter = GetSuitableDisk();
    // The automatic choice passes over a drive whose program folders others could change, as
    // the window's list does; a drive the option names is the user's (its folder is judged as
    // chosen below), unless it is removable: elevated, nothing there is used, the option's
    // folder no more than the default one.
    if ((install_directory_option.empty() || OnRemovableVolume(letter)) && !DefaultFoldersTrusted(letter)) {
      letter = L'C';
      std::vector<DiskInfo> drives = disk_sources.list_fixed_drives
                                         ? disk_sources.list_fixed_drives(static_cast<uint64_t>(
                                               std::max<int64_t>(0, disk_space_required)))
                                         : std::vector<DiskInfo>{};
      SortDiskRecords(drives.begin(), drives.end(), false);
      for (const DiskInfo& info : drives) {
        if (!info.Root.empty() && DefaultFoldersTrusted(info.Root[0])) {
          letter = info.Root[0];
          break;
        }
      }
    }
  } else {
    RefreshDiskList();
    for (const DiskInfo& info : disk_list) {
      if (info.Root.empty()) continue;
      // A drive whose "Program Files" (or the maker's folder in it) a user made or may change is
      // passed over, as a full one is.
      if (DefaultFoldersTrusted(info.Root[0])) {
        letter = info.Root[0];
        break;
      }
    }
    LOG("[DiskInfoList]: {}", DiskInfoListToString(disk_list));
  }

  default_drive_root = DriveListRoot(letter);
  install_dir = InstallFolderFor(letter);
  data_dir = DataFolderFor(letter);
  component_dir = (fs::path(data_dir) / L"Component").wstring();
  if (!download_directory.empty()) component_dir = ValidDirectoryOr(download_directory, component_dir);
  if (!install_directory_option.empty()) {
    const std::wstring chosen = NormalizeDirectory(install_directory_option);
    base::TrustVerdict verdict;
    std::wstring held;
    if (IsDirectoryUsable(chosen, &base::HoldChosenFolder, &verdict, &held)) {
      // The folder that was made, by the name every later open, write and the uninstall entry use.
      install_dir = held;
    } else if (verdict.fault == base::TrustFault::kNotLocal) {
      // Elevated, a share or a remote drive serves what its server likes: nothing is made or run there.
      LOG("install folder option refused, not on a local volume; the default folder is used: {}", WideToUtf8(chosen));
    } else if (verdict.fault == base::TrustFault::kRemovable) {
      // Elevated, what lies on a volume that can be carried away can be changed elsewhere.
      LOG("install folder option refused, on a removable volume; the default folder is used: {}, {}",
          WideToUtf8(chosen), verdict.Describe());
    } else if (base::IsChoiceOthersMayChange(verdict)) {
      // A choice made in good faith that others could change (or that the user's own programs
      // could, or on a volume without access lists): unusable when elevated, as a folder that
      // cannot be made is.
      LOG("install folder option refused, others may change it; the default folder is used: {}, {}",
          WideToUtf8(chosen), verdict.Describe());
    } else if (verdict.fault == base::TrustFault::kLink || verdict.fault == base::TrustFault::kOwner) {
      // A folder the rule refuses (a link, another user's) is not swapped for the default
      // without a word: it stays, and the install stops on it with the folder error.
      LOG("install folder option refused: {}", WideToUtf8(chosen));
      install_dir = chosen;
    } else {
      // Not made (a name the system reads otherwise, a level that cannot be made): the default.
      LOG("install folder option not usable; the default folder is used: {}, {}", WideToUtf8(chosen),
          verdict.Describe());
    }
  }
}

wchar_t GConfig::GetSuitableDisk() {
  corvane_report::ReportParams report;
  if (!install_directory_option.empty()) {
    const wchar_t given = static_cast<wchar_t>(std::towupper(install_directory_option[0]));
    const auto [expected, actual] = disk_sources.physical_disk_for_drive(given);
    // A relative folder such as "games" names no drive, whatever its first letter.
    const bool use_given = actual.strategy == kNamedDriveFound && NamesDrive(install_directory_option);
    const wchar_t letter = use_given ? given : expected.disk;
    report["disk_type"] = std::to_string(expected.ssd_type);
    report["disk_id"] = LetterText(expected.disk);
    report["disk_strategy"] = std::to_string(expected.strategy);
    report["disk_free_size"] = std::to_string(MibToBytes(expected.free));
    report["disk_type_actual"] = std::to_string(actual.ssd_type);
    report["disk_id_actual"] = LetterText(given);
    report["disk_free_size_actual"] = std::to_string(MibToBytes(actual.free));
    report["cmd_line_install_directory"] = WideToUtf8(install_directory_option);
    LOG("GetSuitableDisk expected disk:{} strategy:{} ssd_type:{} actual: disk:{} ssd_type:{} path:{}",
        LetterText(expected.disk), expected.strategy, expected.ssd_type, LetterText(given), actual.ssd_type,
        WideToUtf8(install_directory_option));
    ReportDiskConfirm(*this, report);
    return letter;
  }

  const SuitableDisk chosen = disk_sources.list_physical_disks();
  report["disk_type"] = std::to_string(chosen.ssd_type);
  report["disk_id"] = LetterText(chosen.disk);
  report["disk_strategy"] = std::to_string(chosen.strategy);
  report["disk_free_size"] = std::to_string(MibToBytes(chosen.free));
  LOG("GetSuitableDisk disk:{} strategy:{} ssd_type:{}", LetterText(chosen.disk), chosen.strategy, chosen.ssd_type);
  ReportDiskConfirm(*this, report);
  return chosen.disk;
}

void GConfig::RefreshDiskList() {
  if (app_detail_json.empty()) {
    app_detail_json = disk_sources.request_app_info(config.app_id.value_or("")).value_or("");
    disk_space_required = ParseAppDiskSpace(app_detail_json);
  }
  RefreshDriveFacts();
}

void GConfig::RefreshDriveFacts() {
  if (!disk_sources.list_fixed_drives) return;
  // A negative need from the server is met by every drive.
  std::vector<DiskInfo> list =
      disk_sources.list_fixed_drives(static_cast<uint64_t>(std::max<int64_t>(0, disk_space_required)));
  SortDiskRecords(list.begin(), list.end(), false);
  SetDiskList(std::move(list));
}

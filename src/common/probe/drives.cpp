/*
 * Answers questions about drives through the StoragePlatform that Storage() returns: file system
 * names, the physical disk behind a volume, the SSD, USB and system-drive tests, and free space.
 * ListFixedDrives builds DiskInfo records from those single tests, and SortDiskRecords orders
 * them. FindLargestFreeFixedDrive applies stricter filters to pick one letter. Device handles are
 * held in DeviceHandle only for the span of each query. GetDataDriveBusType measures the data
 * folder's bus type once and keeps it in an atomic, which DataDriveBusType reads from any thread.
 */
#include "probe/drives.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>

#include "base/system_helpers.h"
#include "log/logger.h"
#include "probe/storage_platform.h"
#include "product/multi_inst.h"

namespace {

// The descriptor's BusType is compared with this; a failed query yields no value, which never
// equals it.
constexpr uint32_t kBusTypeUsb = 7;

wchar_t Upper(wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); }

// Builds a three-character root: 'D' with '\\' gives "D:\\", and with '/' gives "D:/".
std::wstring RootOf(wchar_t letter, wchar_t separator) { return std::wstring{letter, L':', separator}; }

// BusType of the device descriptor in `buffer`, or nothing when the query failed.
std::optional<uint32_t> QueryBusType(StoragePlatform& platform, HANDLE device, DWORD buffer_size) {
  std::vector<uint8_t> buffer(buffer_size, 0);
  DWORD returned = 0;
  if (!QueryStorageProperty(platform, device, 0, buffer.data(), buffer_size, &returned)) return std::nullopt;
  STORAGE_DEVICE_DESCRIPTOR descriptor = {};
  std::memcpy(&descriptor, buffer.data(), std::min<size_t>(sizeof(descriptor), buffer.size()));
  return static_cast<uint32_t>(descriptor.BusType);
}

std::atomic<uint32_t> g_data_drive_bus_type{0};

}  // namespace

std::optional<std::wstring> GetVolumeFileSystemName(wchar_t letter) {
  return Storage().FileSystemName(RootOf(letter, L'\\'));
}

bool IsNtfsOrRefsVolume(wchar_t letter) {
  // Only capital letters pass; a lowercase letter returns false before any query. The name is
  // lowercased, so "NTFS" and "ReFS" both match.
  if (letter < L'A' || letter > L'Z') return false;
  const auto name = GetVolumeFileSystemName(letter);
  if (!name) return false;
  std::wstring lower = *name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
  return lower == L"ntfs" || lower == L"refs";
}

std::wstring GetPhysicalDrivePath(const std::wstring& path) {
  if (path.empty()) return std::wstring();
  StoragePlatform& platform = Storage();
  // Opens the volume with no access rights for the extents query. path[0] is taken as the drive
  // letter, so "d:/x" opens \\.\D:.
  DeviceHandle volume(platform, platform.OpenDevice(std::wstring(L"\\\\.\\") + Upper(path[0]) + L":", 0,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE));
  if (!volume.valid()) return std::wstring();
  VOLUME_DISK_EXTENTS extents = {};
  static_assert(sizeof(extents) == 32);
  DWORD returned = 0;
  if (!platform.Control(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof(extents),
                        &returned) ||
      extents.NumberOfDiskExtents == 0) {
    return std::wstring();
  }
  // Only the first extent's disk is named: disk number 1 gives \\.\PhysicalDrive1.
  return L"\\\\.\\PhysicalDrive" + std::to_wstring(extents.Extents[0].DiskNumber);
}

bool IsSsdDrive(const std::wstring& path) {
  const std::wstring disk_path = GetPhysicalDrivePath(path);
  if (disk_path.empty()) return false;
  StoragePlatform& platform = Storage();
  DeviceHandle disk(platform, platform.OpenDevice(disk_path, GENERIC_READ | GENERIC_WRITE,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE));
  if (!disk.valid()) return false;
  return IsSolidStateMedia(QueryDiskMedia(platform, disk.get()));
}

bool IsUsbDrive(const std::wstring& path) {
  const std::wstring disk_path = GetPhysicalDrivePath(path);
  if (disk_path.empty()) return false;
  StoragePlatform& platform = Storage();
  DeviceHandle disk(platform, platform.OpenDevice(disk_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE));
  if (!disk.valid()) return false;
  return QueryBusType(platform, disk.get(), 1024) == kBusTypeUsb;
}

bool IsUsbVolume(wchar_t letter) {
  StoragePlatform& platform = Storage();
  DeviceHandle volume(platform, platform.OpenDevice(std::wstring(L"\\\\?\\") + letter + L":", GENERIC_READ,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE));
  if (!volume.valid()) return false;
  return QueryBusType(platform, volume.get(), 552) == kBusTypeUsb;
}

bool IsOnSystemDrive(const std::wstring& path) {
  const std::wstring windows = Storage().WindowsDirectory();
  return !path.empty() && !windows.empty() && Upper(windows[0]) == Upper(path[0]);
}

bool IsDriveWritable(wchar_t letter) { return Storage().RootWritable(RootOf(letter, L'\\')); }

std::wstring DriveListRoot(wchar_t letter) { return RootOf(letter, L'/'); }

std::vector<DiskInfo> ListFixedDrives(uint64_t needed) {
  StoragePlatform& platform = Storage();
  std::vector<DiskInfo> list;
  const DWORD mask = platform.LogicalDrives();
  // Bit i of the mask stands for letter A+i, so bit 2 set means C: exists.
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    const wchar_t letter = static_cast<wchar_t>(L'A' + i);
    DiskInfo info;
    info.Root = DriveListRoot(letter);
    // A non-fixed type, another file system or a failed free-space query drops the letter
    // entirely, instead of adding a partial record.
    if (platform.DriveType(info.Root) != DRIVE_FIXED) continue;
    if (!IsNtfsOrRefsVolume(letter)) continue;
    if (!platform.FreeSpace(info.Root, &info.Free, &info.Total)) continue;
    info.System = IsOnSystemDrive(info.Root);
    info.SSD = IsSsdDrive(info.Root);
    info.USB = IsUsbDrive(info.Root);
    // With needed at 10 GB and 12 GB free, Enough is true; needed at 0 marks every listed drive.
    info.Enough = info.Free >= needed;
    list.push_back(std::move(info));
  }
  return list;
}

void SortDiskRecords(std::vector<DiskInfo>::iterator first, std::vector<DiskInfo>::iterator last,
                     bool non_system_first) {
  // Keys in priority order: enough space, then SSD, then (optionally) non-system, then non-USB,
  // then most free bytes. A system SSD with enough space sorts before a non-system HDD with enough
  // space, even when non_system_first is true.
  std::sort(first, last, [non_system_first](const DiskInfo& a, const DiskInfo& b) {
    if (a.Enough != b.Enough) return a.Enough;
    if (a.SSD != b.SSD) return a.SSD;
    if (non_system_first && a.System != b.System) return !a.System;
    if (a.USB != b.USB) return !a.USB;
    return a.Free > b.Free;
  });
}

std::pair<uint64_t, wchar_t> FindLargestFreeFixedDrive() {
  StoragePlatform& platform = Storage();
  std::pair<uint64_t, wchar_t> best{0, L'C'};
  const DWORD mask = platform.LogicalDrives();
  // Starts at bit 2, so A: and B: are never considered.
  for (int i = 2; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    const wchar_t letter = static_cast<wchar_t>(L'A' + i);
    const std::wstring root = RootOf(letter, L'\\');
    if (platform.DriveType(root) != DRIVE_FIXED || !IsNtfsOrRefsVolume(letter) || IsUsbVolume(letter) ||
        !IsDriveWritable(letter)) {
      continue;
    }
    uint64_t free = 0, total = 0;
    if (!platform.FreeSpace(root, &free, &total)) continue;
    // The >= lets a later letter win a tie. When no drive qualifies, the result stays {0, 'C'}.
    if (free >= best.first) best = {free, letter};
  }
  return best;
}

uint32_t MeasureBusType(const std::wstring& folder) {
  if (folder.empty()) return 0;
  StoragePlatform& platform = Storage();
  // The folder's first character names the volume. The result is 0 for every failure: an empty
  // folder, a volume that will not open, or a failed query.
  DeviceHandle volume(platform, platform.OpenDevice(std::wstring(L"\\\\.\\") + folder[0] + L":",
                                                    GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
  if (!volume.valid()) return 0;
  return QueryBusType(platform, volume.get(), 1024).value_or(0);
}

void GetDataDriveBusType() {
  // Stores the measurement for DataDriveBusType; until this runs, readers get 0.
  g_data_drive_bus_type.store(MeasureBusType(MultiInst::GetInstance().GetComponentDir(3, false)));
}

uint32_t DataDriveBusType() { return g_data_drive_bus_type.load(); }

std::string FormatDiskInfo(const DiskInfo& info) {
  // fmt prints the bools as true or false and the sizes in bytes.
  return fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]", WideToUtf8(info.Root),
                     info.Total, info.Free, info.System, info.SSD, info.USB, info.Enough);
}

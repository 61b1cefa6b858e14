#pragma once
// Fixed drives and their facts: the NTFS/ReFS drive list and its order, the single-drive
// tests, the largest writable drive and the image folder's bus type.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct DiskInfo {
  std::wstring Root;  // "C:/"
  uint64_t Total = 0;
  uint64_t Free = 0;  // bytes free to the calling user
  bool System = false;
  bool SSD = false;
  bool USB = false;
  bool Enough = false;
};

std::vector<DiskInfo> ListFixedDrives(uint64_t needed);
// A drive's root as the list writes it: "C:/".
std::wstring DriveListRoot(wchar_t letter);
void SortDiskRecords(std::vector<DiskInfo>::iterator first, std::vector<DiskInfo>::iterator last,
                     bool non_system_first);
bool IsSsdDrive(const std::wstring& path);
bool IsUsbDrive(const std::wstring& path);
bool IsOnSystemDrive(const std::wstring& path);
std::wstring GetPhysicalDrivePath(const std::wstring& path);
bool IsNtfsOrRefsVolume(wchar_t letter);
std::optional<std::wstring> GetVolumeFileSystemName(wchar_t letter);
// Free bytes available to the caller and the drive letter.
std::pair<uint64_t, wchar_t> FindLargestFreeFixedDrive();
bool IsDriveWritable(wchar_t letter);
bool IsUsbVolume(wchar_t letter);

// The image folder's STORAGE_BUS_TYPE (7 USB, 11 SATA, 17 NVMe ...), 0 until measured.
uint32_t DataDriveBusType();
void GetDataDriveBusType();
// The measurement on a given image folder.
uint32_t MeasureBusType(const std::wstring& folder);

// The list entry's log text "[Root:..][Total:..]...".
std::string FormatDiskInfo(const DiskInfo& info);

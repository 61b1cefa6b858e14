#pragma once
// The most suitable install drive: fixed drive letters grouped by physical disk, each disk
// sorted into a solid-state or another class, and a ladder of strategies over both.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

struct VolumeFreeSpace {
  wchar_t letter = L'C';
  uint64_t free_mib = 0;
};

struct SuitableDisk {
  wchar_t disk = L'C';
  int32_t strategy = 0;  // 1-8 ladder rung, 10 the named drive was found, 0 nothing fits
  uint64_t free = 0;     // MiB
  int32_t ssd_type = 0;  // 1 solid-state list, 2 other list, 0 nothing
};

class PhysicalDiskMap {
 public:
  // Groups the fixed drive letters by physical disk number.
  void Build();
  // Classifies each disk and lists its NTFS/ReFS volumes; once per object.
  void Scan();

  std::map<uint64_t, std::vector<wchar_t>> disks;
  std::vector<VolumeFreeSpace> solid_state;
  std::vector<VolumeFreeSpace> other;
  bool scanned = false;
};

SuitableDisk ListPhysicalDisks();
// {expected: the automatic pick, actual: the named drive in its own class}.
std::pair<SuitableDisk, SuitableDisk> GetPhysicalDiskForDrive(wchar_t letter);

// The ladder on given lists (sorts both lists, largest first).
SuitableDisk ChooseSuitableDisk(std::vector<VolumeFreeSpace>& solid_state, std::vector<VolumeFreeSpace>& other);
// The named drive in the (sorted) lists.
SuitableDisk FindNamedDisk(const std::vector<VolumeFreeSpace>& solid_state, const std::vector<VolumeFreeSpace>& other,
                           wchar_t letter);

/*
 * Picks the drive to install on. PhysicalDiskMap::Build groups the fixed drive letters by the disk
 * number each volume reports. Scan then opens each disk once, classifies it, and files its volumes
 * into solid_state or other with their free space in MiB; it keeps only volumes that IsUsbVolume
 * does not flag and IsNtfsOrRefsVolume accepts. ChooseSuitableDisk walks an eight-rung ladder over
 * those lists, and FindNamedDisk looks up one letter in them. Scan reads disks, so Build must run
 * first, as ScannedDisks does.
 */
#include "probe/suitable_disk.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <string>

#include "probe/drives.h"
#include "probe/storage_platform.h"

namespace {

constexpr uint64_t kRoomyMib = 0x5000;  // 20 GiB

// Where to install, not what the drive is (the drive facts have their own rule): a disk counts
// as solid-state until one of its answers says otherwise (a seek penalty, TRIM switched off, a
// rotation rate of 2 or more), so a disk that answers none of the queries stays among the
// solid-state ones. A rotation rate of 0 (not reported) or 1 (non-rotating) changes nothing.
bool ClassifyPhysicalDisk(StoragePlatform& platform, HANDLE disk) {
  const DiskMediaAnswers answers = QueryDiskMedia(platform, disk);
  bool solid_state = true;
  if (answers.incurs_seek_penalty) solid_state = !*answers.incurs_seek_penalty;
  if (answers.trim_enabled && !*answers.trim_enabled) solid_state = false;
  if (answers.rotation_rate && *answers.rotation_rate >= 2) solid_state = false;
  return solid_state;
}

}  // namespace

void PhysicalDiskMap::Build() {
  StoragePlatform& platform = Storage();
  const DWORD mask = platform.LogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    const wchar_t letter = static_cast<wchar_t>(L'A' + i);
    if (platform.DriveType(std::wstring{letter, L':'}) != DRIVE_FIXED) continue;
    // A letter whose volume cannot be opened, or cannot give its disk number, is left out of the
    // map.
    DeviceHandle volume(platform, platform.OpenDevice(std::wstring(L"\\\\.\\") + letter + L":",
                                                      GENERIC_READ | GENERIC_WRITE,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE));
    if (!volume.valid()) continue;
    STORAGE_DEVICE_NUMBER number = {};
    static_assert(sizeof(number) == 12);
    DWORD returned = 0;
    // The number is used only when all 12 bytes came back.
    if (!platform.Control(volume.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number),
                          &returned) ||
        returned != sizeof(number)) {
      continue;
    }
    // Letters on one disk share an entry, so Scan opens and classifies each disk only once.
    disks[number.DeviceNumber].push_back(letter);
  }
}

void PhysicalDiskMap::Scan() {
  // A second call would append every volume to the lists again.
  if (scanned) return;
  scanned = true;
  StoragePlatform& platform = Storage();
  for (const auto& [number, letters] : disks) {
    DeviceHandle disk(platform, platform.OpenDevice(L"\\\\?\\PhysicalDrive" + std::to_wstring(number), 0,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE));
    if (!disk.valid()) continue;
    const bool solid_state_disk = ClassifyPhysicalDisk(platform, disk.get());
    for (const wchar_t letter : letters) {
      if (IsUsbVolume(letter) || !IsNtfsOrRefsVolume(letter)) continue;
      uint64_t free = 0, total = 0;
      // Volumes with 0xFFFFF bytes or less free, that is under 1 MiB, are skipped. The rest keep
      // whole MiB, so 1,572,864 free bytes become 1.
      if (!platform.FreeSpace(std::wstring{letter, L':'}, &free, &total) || free <= 0xFFFFF) continue;
      (solid_state_disk ? this->solid_state : other).push_back({letter, free >> 20});
    }
  }
}

SuitableDisk ChooseSuitableDisk(std::vector<VolumeFreeSpace>& solid_state, std::vector<VolumeFreeSpace>& other) {
  const auto by_free = [](const VolumeFreeSpace& a, const VolumeFreeSpace& b) { return a.free_mib > b.free_mib; };
  std::sort(solid_state.begin(), solid_state.end(), by_free);
  std::sort(other.begin(), other.end(), by_free);
  struct Rung {
    const std::vector<VolumeFreeSpace>* list;
    bool roomy;
    bool drive_c;
    int32_t ssd_type;
  };
  // Roomy rungs come first, then the solid-state list before the other, then any drive but C
  // before C; strategy is the rung's index plus one. Example: solid-state C has 50000 MiB and D
  // has 30000, other E has 100000. Rung 1 skips C and takes D, giving {D, 1, 30000, 1}.
  const Rung ladder[] = {
      {&solid_state, true, false, 1}, {&solid_state, true, true, 1}, {&other, true, false, 2},
      {&other, true, true, 2},        {&solid_state, false, false, 1}, {&solid_state, false, true, 1},
      {&other, false, false, 2},      {&other, false, true, 2},
  };
  for (int32_t i = 0; i < 8; ++i) {
    const Rung& rung = ladder[i];
    for (const auto& volume : *rung.list) {
      if (rung.roomy && volume.free_mib < kRoomyMib) continue;
      if ((volume.letter == L'C') != rung.drive_c) continue;
      return {volume.letter, i + 1, volume.free_mib, rung.ssd_type};
    }
  }
  // Every listed volume fits one of the last four rungs, so this default comes back only when both
  // lists are empty.
  return SuitableDisk{};
}

// A letter in neither list, such as one that Scan skipped, gives the default with strategy 0.
SuitableDisk FindNamedDisk(const std::vector<VolumeFreeSpace>& solid_state, const std::vector<VolumeFreeSpace>& other,
                           wchar_t letter) {
  for (const auto& volume : solid_state) {
    if (volume.letter == letter) return {letter, 10, volume.free_mib, 1};
  }
  for (const auto& volume : other) {
    if (volume.letter == letter) return {letter, 10, volume.free_mib, 2};
  }
  return SuitableDisk{};
}

namespace {

PhysicalDiskMap ScannedDisks() {
  PhysicalDiskMap map;
  map.Build();
  map.Scan();
  return map;
}

}  // namespace

SuitableDisk ListPhysicalDisks() {
  PhysicalDiskMap map = ScannedDisks();
  return ChooseSuitableDisk(map.solid_state, map.other);
}

std::pair<SuitableDisk, SuitableDisk> GetPhysicalDiskForDrive(wchar_t letter) {
  PhysicalDiskMap map = ScannedDisks();
  // The pick runs first because ChooseSuitableDisk sorts the lists in place; FindNamedDisk then
  // reads the same sorted lists from this one scan.
  const SuitableDisk expected = ChooseSuitableDisk(map.solid_state, map.other);
  return {expected, FindNamedDisk(map.solid_state, map.other, letter)};
}

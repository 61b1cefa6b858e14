// Install-disk choice: the strategy ladder over the two disk classes, and the disk map built
// from recorded volume and disk answers.
#include "probe/suitable_disk.h"

#include <gtest/gtest.h>

#include <optional>

#include "fake_storage.h"

namespace {

using test::AnswerKey;
using test::FakeStorage;

struct Pick {
  wchar_t disk;
  int32_t strategy;
  uint64_t free;
  int32_t ssd_type;
};

void ExpectPick(const SuitableDisk& got, const Pick& want) {
  EXPECT_EQ(got.disk, want.disk);
  EXPECT_EQ(got.strategy, want.strategy);
  EXPECT_EQ(got.free, want.free);
  EXPECT_EQ(got.ssd_type, want.ssd_type);
}

TEST(ChooseSuitableDisk, Ladder) {
  struct Case {
    const char* what;
    std::vector<VolumeFreeSpace> ssd, other;
    Pick pick;
  };
  const Case cases[] = {
      {"second solid-state disk over roomier C", {{L'C', 102400}, {L'D', 30720}}, {}, {L'D', 1, 30720, 1}},
      {"solid-state C before a large hard disk", {{L'C', 51200}}, {{L'E', 512000}}, {L'C', 2, 51200, 1}},
      {"small solid-state loses to a roomy hard disk", {{L'D', 15360}}, {{L'E', 204800}}, {L'E', 3, 204800, 2}},
      {"roomy hard disk C", {{L'D', 100}}, {{L'C', 20480}}, {L'C', 4, 20480, 2}},
      {"threshold is 20480 MiB, not 20000", {{L'D', 20479}}, {{L'C', 20480}}, {L'C', 4, 20480, 2}},
      {"all small: solid-state non-C first", {{L'C', 20000}, {L'D', 100}}, {{L'E', 20400}}, {L'D', 5, 100, 1}},
      {"all small: solid-state C", {{L'C', 20000}}, {{L'E', 20400}}, {L'C', 6, 20000, 1}},
      {"all small: other non-C, largest first", {}, {{L'E', 10}, {L'F', 300}, {L'C', 900}}, {L'F', 7, 300, 2}},
      {"all small: other C", {}, {{L'C', 900}}, {L'C', 8, 900, 2}},
      {"nothing", {}, {}, {L'C', 0, 0, 0}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    ExpectPick(ChooseSuitableDisk(c.ssd, c.other), c.pick);
  }
}

TEST(FindNamedDisk, SolidStateListFirstElseNothing) {
  const std::vector<VolumeFreeSpace> ssd = {{L'D', 50}};
  const std::vector<VolumeFreeSpace> other = {{L'D', 70}, {L'E', 80}};
  ExpectPick(FindNamedDisk(ssd, other, L'D'), {L'D', 10, 50, 1});
  ExpectPick(FindNamedDisk(ssd, other, L'E'), {L'E', 10, 80, 2});
  ExpectPick(FindNamedDisk(ssd, other, L'G'), {L'C', 0, 0, 0});
}

void Volume(FakeStorage& storage, wchar_t letter, DWORD disk, const wchar_t* fs, uint64_t free) {
  storage.drives[letter] = {DRIVE_FIXED, fs, free, free * 2};
  storage.devices[std::wstring(L"\\\\.\\") + letter + L":"].answers[AnswerKey(IOCTL_STORAGE_GET_DEVICE_NUMBER)] =
      test::DeviceNumber(disk);
}

TEST(PhysicalDiskMap, GroupsClassifiesAndLists) {
  FakeStorage storage;
  // Disk 0: NVMe (refuses the ATA pass-through, no seek penalty): C and D.
  Volume(storage, L'C', 0, L"NTFS", 100ull << 30);
  Volume(storage, L'D', 0, L"NTFS", (1ull << 20) - 1);  // under 1 MiB: not listed
  auto& nvme = storage.devices[L"\\\\?\\PhysicalDrive0"].answers;
  nvme[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 8)] = test::SeekPenalty(false);
  nvme[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 7)] = test::Trim(true);
  // Disk 1: a hard disk by its rotation rate although it claims no seek penalty: E (1 MiB), F (FAT32).
  Volume(storage, L'E', 1, L"NTFS", 1ull << 20);
  Volume(storage, L'F', 1, L"FAT32", 500ull << 30);
  auto& hdd = storage.devices[L"\\\\?\\PhysicalDrive1"].answers;
  hdd[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 8)] = test::SeekPenalty(false);
  hdd[AnswerKey(IOCTL_ATA_PASS_THROUGH)] = test::AtaIdentify(5400);
  // Disk 2: answers no query at all; its volume G is USB.
  Volume(storage, L'G', 2, L"NTFS", 300ull << 30);
  storage.devices[L"\\\\?\\PhysicalDrive2"];
  storage.devices[L"\\\\?\\G:"].answers[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 0)] = test::BusType(BusTypeUsb);
  // Disk 3: TRIM off makes it another disk: H. Disk 4 cannot be opened: I.
  Volume(storage, L'H', 3, L"ReFS", 40ull << 30);
  storage.devices[L"\\\\?\\PhysicalDrive3"].answers[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 7)] = test::Trim(false);
  Volume(storage, L'I', 4, L"NTFS", 900ull << 30);
  // Disk 5 says nothing about its media: it keeps the solid-state class (the drive facts would
  // call it not solid-state): L.
  Volume(storage, L'L', 5, L"NTFS", 2ull << 30);
  storage.devices[L"\\\\?\\PhysicalDrive5"];
  // J is removable; K's volume gives no device number.
  storage.drives[L'J'] = {DRIVE_REMOVABLE, L"NTFS", 1ull << 40, 1ull << 41};
  storage.drives[L'K'] = {DRIVE_FIXED, L"NTFS", 1ull << 40, 1ull << 41};

  PhysicalDiskMap map;
  map.Build();
  ASSERT_EQ(map.disks.size(), 6u);
  EXPECT_EQ(map.disks[0], (std::vector<wchar_t>{L'C', L'D'}));
  map.Scan();
  ASSERT_EQ(map.solid_state.size(), 2u);
  EXPECT_EQ(map.solid_state[0].letter, L'C');
  EXPECT_EQ(map.solid_state[0].free_mib, 102400u);
  EXPECT_EQ(map.solid_state[1].letter, L'L');
  ASSERT_EQ(map.other.size(), 2u);
  EXPECT_EQ(map.other[0].letter, L'E');
  EXPECT_EQ(map.other[0].free_mib, 1u);
  EXPECT_EQ(map.other[1].letter, L'H');
  EXPECT_EQ(storage.open_handles, 0);

  ExpectPick(ListPhysicalDisks(), {L'C', 2, 102400, 1});
  const auto [expected, actual] = GetPhysicalDiskForDrive(L'H');
  ExpectPick(expected, {L'C', 2, 102400, 1});
  ExpectPick(actual, {L'H', 10, 40960, 2});
  ExpectPick(GetPhysicalDiskForDrive(L'G').second, {L'C', 0, 0, 0});
}

// The class of a disk for the choice: solid-state unless an answer of the right size says
// otherwise. Queries a disk does not answer, or answers with another size, change nothing.
TEST(PhysicalDiskMap, DiskClassLadder) {
  const auto seek = [](bool incurs) { return std::make_optional(test::SeekPenalty(incurs)); };
  const auto trim = [](bool enabled) { return std::make_optional(test::Trim(enabled)); };
  const auto ata = [](uint16_t rate) { return std::make_optional(test::AtaIdentify(rate)); };
  const auto cut = [](std::optional<test::FakeAnswer> answer, DWORD returned) {
    answer->returned = returned;
    return answer;
  };
  const auto refused = std::make_optional(test::FakeAnswer{false, {}});
  struct Case {
    const char* what;
    std::optional<test::FakeAnswer> seek, trim, ata;
    bool solid_state;
  };
  const Case cases[] = {
      {"answers nothing", {}, {}, {}, true},
      {"refuses every query", refused, refused, refused, true},
      {"no seek penalty alone", seek(false), {}, {}, true},
      {"seek penalty", seek(true), {}, {}, false},
      {"seek penalty despite TRIM on", seek(true), trim(true), {}, false},
      {"TRIM off", {}, trim(false), {}, false},
      {"TRIM off despite no seek penalty", seek(false), trim(false), {}, false},
      {"TRIM on alone", {}, trim(true), {}, true},
      {"rotation not reported (0)", {}, {}, ata(0), true},
      {"non-rotating (1) does not outweigh a seek penalty", seek(true), {}, ata(1), false},
      {"non-rotating (1) with no seek penalty and TRIM on", seek(false), trim(true), ata(1), true},
      {"rotation rate 2", {}, {}, ata(2), false},
      {"7200 rpm despite no seek penalty and TRIM on", seek(false), trim(true), ata(7200), false},
      {"a seek answer of another size is no answer", cut(seek(true), 8), {}, {}, true},
      {"a TRIM answer of another size is no answer", {}, cut(trim(false), 16), {}, true},
      {"an identify answer of another size is no answer", {}, {}, cut(ata(7200), 559), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStorage storage;
    Volume(storage, L'D', 0, L"NTFS", 50ull << 30);
    auto& disk = storage.devices[L"\\\\?\\PhysicalDrive0"].answers;
    if (c.seek) disk[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 8)] = *c.seek;
    if (c.trim) disk[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 7)] = *c.trim;
    if (c.ata) disk[AnswerKey(IOCTL_ATA_PASS_THROUGH)] = *c.ata;
    PhysicalDiskMap map;
    map.Build();
    map.Scan();
    EXPECT_EQ(map.solid_state.size(), c.solid_state ? 1u : 0u);
    EXPECT_EQ(map.other.size(), c.solid_state ? 0u : 1u);
  }
}

}  // namespace

// Fixed-drive list, its sort, the solid-state/USB rules, the largest writable drive and the
// write test, from recorded device answers.
#include "probe/drives.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_storage.h"
#include "scratch.h"

namespace {

using test::AnswerKey;
using test::FakeStorage;

// Joins the first character of each root, so a list of C:/, G:/, H:/ and I:/ compares as the short
// string "CGHI".
std::wstring Roots(const std::vector<DiskInfo>& list) {
  std::wstring text;
  for (const auto& d : list) text += d.Root.substr(0, 1);
  return text;
}

// Each case is copied rather than bound by reference, because the sort reorders its input in place
// while the case table itself is const.
TEST(SortDiskRecords, KeysInOrder) {
  // Builds a record whose root has the form "X:/", with only the fields that the sort reads set.
  auto disk = [](wchar_t letter, bool enough, bool ssd, bool system, bool usb, uint64_t free) {
    DiskInfo d;
    d.Root = std::wstring{letter, L':', L'/'};
    d.Enough = enough;
    d.SSD = ssd;
    d.System = system;
    d.USB = usb;
    d.Free = free;
    return d;
  };
  struct Case {
    const char* what;
    std::vector<DiskInfo> input;
    bool non_system_first;
    std::wstring order;
  };
  // Together the cases fix the key order. A drive with enough space comes first, then solid-state,
  // then non-USB, then more free space. For example, in the third case D is USB and goes last
  // despite its 900, and F (20) goes ahead of E (10).
  const Case cases[] = {
      {"enough first, even when smaller", {disk(L'C', false, true, true, false, 900), disk(L'D', true, false, false, false, 10)}, false, L"DC"},
      {"solid-state before more space", {disk(L'D', true, false, false, false, 900), disk(L'E', true, true, false, false, 10)}, false, L"ED"},
      {"non-USB before USB, then free", {disk(L'D', true, true, false, true, 900), disk(L'E', true, true, false, false, 10), disk(L'F', true, true, false, false, 20)}, false, L"FED"},
      {"system ignored unless asked", {disk(L'C', true, true, true, false, 900), disk(L'D', true, true, false, false, 10)}, false, L"CD"},
      {"non-system first when asked", {disk(L'C', true, true, true, false, 900), disk(L'D', true, true, false, false, 10)}, true, L"DC"},
      {"one short drive stays", {disk(L'C', false, false, true, false, 5)}, false, L"C"},
  };
  // Taken by value, so the sort can reorder this copy's input.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    SortDiskRecords(c.input.begin(), c.input.end(), c.non_system_first);
    EXPECT_EQ(Roots(c.input), c.order);
  }
}

// When the ATA identify answer is present it decides alone: 1 means solid-state, while 0 or 7200
// means not, whatever the seek and TRIM answers say. Without it, a drive counts as solid-state
// only with no seek penalty and TRIM on. If nothing answers at all, it is not solid-state.
TEST(SolidStateRule, FromTheMediaAnswers) {
  struct Case {
    const char* what;
    std::optional<bool> seek_penalty, trim;
    std::optional<uint16_t> rotation;
    bool ssd;
  };
  const Case cases[] = {
      {"ATA says non-rotating", true, false, 1, true},
      {"ATA rotation 0 (not reported) beats seek/TRIM", false, true, 0, false},
      {"ATA 7200 rpm", false, true, 7200, false},
      {"no ATA: no seek penalty and TRIM", false, true, std::nullopt, true},
      {"no ATA: TRIM off", false, false, std::nullopt, false},
      {"no ATA: seek penalty", true, true, std::nullopt, false},
      {"nothing answers", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStorage storage;
    // The C: volume's extent answer names disk 3, so the media answers for each case are keyed on
    // PhysicalDrive3.
    storage.devices[L"\\\\.\\C:"].answers[AnswerKey(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS)] = test::Extent(3);
    auto& disk = storage.devices[L"\\\\.\\PhysicalDrive3"].answers;
    if (c.seek_penalty) disk[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 8)] = test::SeekPenalty(*c.seek_penalty);
    if (c.trim) disk[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 7)] = test::Trim(*c.trim);
    if (c.rotation) disk[AnswerKey(IOCTL_ATA_PASS_THROUGH)] = test::AtaIdentify(*c.rotation);
    EXPECT_EQ(IsSsdDrive(L"c:/"), c.ssd);
    // Every handle opened for the queries must be closed again, in each case, including those
    // where the queries find nothing.
    EXPECT_EQ(storage.open_handles, 0);
  }
}

// A path comes back only for a volume on exactly one extent. D: answers with two extents, and E:'s
// call fails, so both give an empty path, as does an empty root. Only the drive letter of "c:\x"
// is used, and lower case is accepted.
TEST(PhysicalDrivePath, OnlyForOneExtent) {
  FakeStorage storage;
  storage.devices[L"\\\\.\\C:"].answers[AnswerKey(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS)] = test::Extent(2);
  storage.devices[L"\\\\.\\D:"].answers[AnswerKey(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS)] = test::Extent(0, 0);
  // A volume over two disks: the 32-byte answer does not fit, the call fails.
  storage.devices[L"\\\\.\\E:"].answers[AnswerKey(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS)] = {false, {}};
  storage.devices[L"\\\\.\\PhysicalDrive2"].answers[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 0)] =
      test::BusType(BusTypeUsb);
  EXPECT_EQ(GetPhysicalDrivePath(L"c:\\x"), L"\\\\.\\PhysicalDrive2");
  EXPECT_EQ(GetPhysicalDrivePath(L"D:"), L"");
  EXPECT_EQ(GetPhysicalDrivePath(L"E:"), L"");
  EXPECT_EQ(GetPhysicalDrivePath(L""), L"");
  // Whether a drive is USB comes from the bus type of the physical drive behind the volume. E: has
  // no such drive, so it is neither USB nor solid-state.
  EXPECT_TRUE(IsUsbDrive(L"C:/"));
  EXPECT_FALSE(IsUsbDrive(L"E:/"));
  EXPECT_FALSE(IsSsdDrive(L"E:/"));
  EXPECT_EQ(storage.open_handles, 0);
}

// C: system NTFS solid-state, D: FAT32, E: removable, F: free space unreadable, G: ReFS on a
// USB hard disk, H: NTFS hard disk, not writable, I: NTFS USB volume.
void MakeMachine(FakeStorage& storage) {
  // The fields are drive type, file system, free bytes, total bytes and, for H, a write-test
  // result of false. For example, C: has 50 GiB free of 100 GiB.
  storage.drives[L'C'] = {DRIVE_FIXED, L"NTFS", 50ull << 30, 100ull << 30};
  storage.drives[L'D'] = {DRIVE_FIXED, L"FAT32", 900ull << 30, 1000ull << 30};
  storage.drives[L'E'] = {DRIVE_REMOVABLE, L"NTFS", 900ull << 30, 1000ull << 30};
  storage.drives[L'F'] = {DRIVE_FIXED, L"NTFS", std::nullopt, 0};
  storage.drives[L'G'] = {DRIVE_FIXED, L"refs", 10ull << 30, 20ull << 30};
  storage.drives[L'H'] = {DRIVE_FIXED, L"NTFS", 70ull << 30, 80ull << 30, false};
  storage.drives[L'I'] = {DRIVE_FIXED, L"NTFS", 80ull << 30, 90ull << 30};
  // Only C: and G: map to physical drives: C: to drive 0, which is an NVMe solid-state drive, and
  // G: to drive 1, which is USB. I: answers its bus type on its own volume path.
  storage.devices[L"\\\\.\\C:"].answers[AnswerKey(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS)] = test::Extent(0);
  storage.devices[L"\\\\.\\G:"].answers[AnswerKey(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS)] = test::Extent(1);
  auto& ssd = storage.devices[L"\\\\.\\PhysicalDrive0"].answers;
  ssd[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 8)] = test::SeekPenalty(false);
  ssd[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 7)] = test::Trim(true);
  ssd[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 0)] = test::BusType(BusTypeNvme);
  storage.devices[L"\\\\.\\PhysicalDrive1"].answers[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 0)] =
      test::BusType(BusTypeUsb);
  storage.devices[L"\\\\?\\I:"].answers[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 0)] = test::BusType(BusTypeUsb);
}

// D: (FAT32), E: (removable) and F: (free space unreadable) are left out, and the rest stay in
// letter order. Enough compares free space with the 40 GiB asked for: C: has 50 GiB, so true; G:
// has 10 GiB, so false. For C:, 100 << 30 is 107374182400.
TEST(ListFixedDrives, FixedNtfsOrRefsDrivesWithTheirFacts) {
  FakeStorage storage;
  MakeMachine(storage);
  const auto list = ListFixedDrives(40ull << 30);
  ASSERT_EQ(Roots(list), L"CGHI");
  EXPECT_EQ(FormatDiskInfo(list[0]), "[Root:C:/][Total:107374182400][Free:53687091200][System:true][SSD:true]"
                                     "[USB:false][Enough:true]");
  EXPECT_EQ(FormatDiskInfo(list[1]), "[Root:G:/][Total:21474836480][Free:10737418240][System:false][SSD:false]"
                                     "[USB:true][Enough:false]");
  EXPECT_EQ(storage.open_handles, 0);
}

// The drive must be writable, non-USB and NTFS. The scan starts at C:, ties go to the later
// letter, and with no drive qualifying the answer is zero bytes on C:.
TEST(FindLargestFreeFixedDrive, WritableNonUsbNtfsDrivesOnly) {
  FakeStorage storage;
  MakeMachine(storage);
  // H is larger but fails the write test, I is a USB volume, D and E do not qualify.
  EXPECT_EQ(FindLargestFreeFixedDrive(), std::make_pair(50ull << 30, L'C'));
  storage.drives[L'J'] = {DRIVE_FIXED, L"NTFS", 50ull << 30, 60ull << 30};
  EXPECT_EQ(FindLargestFreeFixedDrive(), std::make_pair(50ull << 30, L'J')) << "a tie goes to the later letter";
  storage.drives[L'A'] = {DRIVE_FIXED, L"NTFS", 990ull << 30, 999ull << 30};
  EXPECT_EQ(FindLargestFreeFixedDrive().second, L'J') << "A and B are never considered";

  FakeStorage none;
  none.drives[L'D'] = {DRIVE_FIXED, L"exFAT", 5, 10};
  EXPECT_EQ(FindLargestFreeFixedDrive(), std::make_pair(uint64_t{0}, L'C'));
}

// The file system name is matched without regard to case, but the drive letter must be upper case.
// An unreadable file system name counts as neither. IsOnSystemDrive accepts a lower-case path.
TEST(FileSystem, NtfsOrRefsIgnoringCaseForUpperCaseLetters) {
  FakeStorage storage;
  storage.drives[L'C'] = {DRIVE_FIXED, L"ntfs", 1, 1};
  storage.drives[L'D'] = {DRIVE_FIXED, L"ReFS", 1, 1};
  storage.drives[L'E'] = {DRIVE_FIXED, L"FAT32", 1, 1};
  storage.drives[L'F'] = {DRIVE_FIXED, std::nullopt, 1, 1};
  EXPECT_TRUE(IsNtfsOrRefsVolume(L'C'));
  EXPECT_TRUE(IsNtfsOrRefsVolume(L'D'));
  EXPECT_FALSE(IsNtfsOrRefsVolume(L'E'));
  EXPECT_FALSE(IsNtfsOrRefsVolume(L'F'));
  EXPECT_FALSE(IsNtfsOrRefsVolume(L'c'));
  EXPECT_TRUE(IsOnSystemDrive(L"c:\\games"));
  EXPECT_FALSE(IsOnSystemDrive(L"D:\\games"));
}

// The bus type is measured on the volume of the given folder. NVMe reports 17. A volume that does
// not answer, or an empty path, gives 0.
TEST(DataDriveBusType, FromTheImageFolderVolume) {
  FakeStorage storage;
  storage.devices[L"\\\\.\\D:"].answers[AnswerKey(IOCTL_STORAGE_QUERY_PROPERTY, 0)] = test::BusType(BusTypeNvme);
  EXPECT_EQ(MeasureBusType(L"D:\\Corvane\\Image"), 17u);
  EXPECT_EQ(MeasureBusType(L"E:\\Corvane\\Image"), 0u);
  EXPECT_EQ(MeasureBusType(L""), 0u);
}

// The probe must leave a file of the old fixed name untouched, and must not write through a link
// to a file elsewhere. It must also leave no entry behind, with or without a trailing backslash. A
// missing folder fails the probe.
TEST(WriteTest, LeavesNothingAndNeverTouchesAnExistingFile) {
  test::ScratchDir root(L"wr");
  // A file of the old fixed name, and a link of that name to a file elsewhere.
  test::WriteFileBytes(root / L"corvane_temp.txt", "keep me");
  test::ScratchDir elsewhere(L"wr2");
  test::WriteFileBytes(elsewhere / L"target.txt", "target");
  ::CreateSymbolicLinkW((root / L"link.txt").c_str(), (elsewhere / L"target.txt").c_str(), 0);
  // Counted beforehand, so that any probe file left behind shows up as an extra entry.
  const auto before = std::distance(std::filesystem::directory_iterator(root.path()), {});

  EXPECT_TRUE(ProbeFolderWritable(root.wpath()));
  EXPECT_TRUE(ProbeFolderWritable(root.wpath() + L"\\"));
  EXPECT_EQ(test::ReadFileBytes(root / L"corvane_temp.txt"), "keep me");
  EXPECT_EQ(test::ReadFileBytes(elsewhere / L"target.txt"), "target");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), before);

  EXPECT_FALSE(ProbeFolderWritable(root.wpath() + L"\\missing"));
}

}  // namespace

/*
 * Puts the platform's drive, volume and device calls behind StoragePlatform so tests can swap them
 * through a seam. Storage() returns the replacement when one is set, otherwise the real calls.
 * QueryDiskMedia asks a disk three questions: seek penalty, trim, and ATA identify for the
 * rotation rate. Each answer is kept only when its whole structure came back, and
 * IsSolidStateMedia decides from them. ProbeFolderWritable tests a folder by creating, writing and
 * deleting a new file with a unique name.
 */
#include "probe/storage_platform.h"

#include "base/scoped_handle.h"

#include <winioctl.h>
#include <ntddscsi.h>

#include <cstddef>
#include <cstring>

#include "base/guid.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"

namespace {

class RealStorage final : public StoragePlatform {
 public:
  DWORD LogicalDrives() override { return ::GetLogicalDrives(); }
  UINT DriveType(const std::wstring& root) override { return ::GetDriveTypeW(root.c_str()); }
  std::optional<std::wstring> FileSystemName(const std::wstring& root) override {
    wchar_t name[MAX_PATH + 1] = {};
    // A failed volume query gives no name, which is told apart from an empty one.
    if (!::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1)) {
      return std::nullopt;
    }
    return std::wstring(name);
  }
  bool FreeSpace(const std::wstring& root, uint64_t* free_to_caller, uint64_t* total) override {
    ULARGE_INTEGER available = {}, all = {};
    // The free figure is what the calling user may use, which can be less than the disk's free
    // space.
    if (!::GetDiskFreeSpaceExW(root.c_str(), &available, &all, nullptr)) return false;
    *free_to_caller = available.QuadPart;
    *total = all.QuadPart;
    return true;
  }
  std::wstring WindowsDirectory() override {
    wchar_t dir[MAX_PATH] = {};
    const UINT n = ::GetWindowsDirectoryW(dir, MAX_PATH);
    // 0 means failure, and a value of MAX_PATH or more is the size needed rather than a copy; both
    // give an empty string.
    return n && n < MAX_PATH ? std::wstring(dir, n) : std::wstring();
  }
  bool RootWritable(const std::wstring& root) override { return ProbeFolderWritable(root); }
  HANDLE OpenDevice(const std::wstring& path, DWORD access, DWORD share) override {
    // Opens existing devices only; the caller closes them through CloseDevice.
    return ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  bool Control(HANDLE device, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
               DWORD* returned) override {
    // Synchronous: no OVERLAPPED is passed.
    return ::DeviceIoControl(device, code, const_cast<void*>(in), in_size, out, out_size, returned, nullptr) != FALSE;
  }
  void CloseDevice(HANDLE device) override { ::CloseHandle(device); }
};

}  // namespace

base::Seam<StoragePlatform*>& StoragePlatformSeam() {
  static base::Seam<StoragePlatform*> seam(nullptr);
  return seam;
}

StoragePlatform& Storage() {
  static RealStorage real;
  // Read at each call, so a test can set or clear the replacement at any time; null means the real
  // calls.
  StoragePlatform* replaced = StoragePlatformSeam().Get();
  return replaced ? *replaced : real;
}

bool QueryStorageProperty(StoragePlatform& platform, HANDLE device, DWORD property_id, void* out, DWORD out_size,
                          DWORD* returned) {
  STORAGE_PROPERTY_QUERY query = {};
  // A standard query returns the property's descriptor into out.
  query.PropertyId = static_cast<STORAGE_PROPERTY_ID>(property_id);
  query.QueryType = PropertyStandardQuery;
  *returned = 0;
  return platform.Control(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), out, out_size, returned);
}

bool IsSolidStateMedia(const DiskMediaAnswers& answers) {
  // A rotation rate, once read, decides alone: 1 means solid state, and any other value, 0
  // included, means not.
  if (answers.rotation_rate) return *answers.rotation_rate == 1;
  const bool no_seek_penalty = answers.incurs_seek_penalty && !*answers.incurs_seek_penalty;
  const bool trim_enabled = answers.trim_enabled && *answers.trim_enabled;
  // Otherwise both an answered absence of seek penalty and answered enabled trim are needed; a
  // missing answer counts as no.
  return no_seek_penalty && trim_enabled;
}

DiskMediaAnswers QueryDiskMedia(StoragePlatform& platform, HANDLE disk) {
  DiskMediaAnswers answers;
  DEVICE_SEEK_PENALTY_DESCRIPTOR seek = {};
  DWORD returned = 0;
  // The size is fixed, so the returned-size check below means the whole descriptor was filled.
  static_assert(sizeof(seek) == 12);
  // Property 8 fills the seek-penalty descriptor; property 7 below fills the trim one.
  if (QueryStorageProperty(platform, disk, 8, &seek, sizeof(seek), &returned) && returned == sizeof(seek)) {
    answers.incurs_seek_penalty = seek.IncursSeekPenalty != FALSE;
  }
  DEVICE_TRIM_DESCRIPTOR trim = {};
  static_assert(sizeof(trim) == 12);
  if (QueryStorageProperty(platform, disk, 7, &trim, sizeof(trim), &returned) && returned == sizeof(trim)) {
    answers.trim_enabled = trim.TrimEnabled != FALSE;
  }
  // ATA IDENTIFY DEVICE through the pass-through: header and the 512 data bytes in one buffer.
  struct {
    ATA_PASS_THROUGH_EX header;
    uint8_t data[512];
  } ata = {};
  // The header's size fixes where the data starts; DataBufferOffset points the driver to the data
  // bytes inside the same buffer.
  static_assert(sizeof(ata.header) == 48 && sizeof(ata) == 560);
  ata.header.Length = sizeof(ata.header);
  ata.header.AtaFlags = ATA_FLAGS_DATA_IN;
  ata.header.DataTransferLength = sizeof(ata.data);
  // This header's timeout is in seconds.
  ata.header.TimeOutValue = 5;
  ata.header.DataBufferOffset = offsetof(decltype(ata), data);
  ata.header.CurrentTaskFile[6] = 0xEC;
  returned = 0;
  // One buffer serves as both input and output; only a reply of the full 560 bytes is used.
  if (platform.Control(disk, IOCTL_ATA_PASS_THROUGH, &ata, sizeof(ata), &ata, sizeof(ata), &returned) &&
      returned == sizeof(ata)) {
    uint16_t word = 0;
    // The data is read as 16-bit words, so word 217 lies at byte 434; memcpy avoids an unaligned
    // read. Example: a word of 1 makes IsSolidStateMedia true.
    std::memcpy(&word, ata.data + 217 * 2, 2);
    answers.rotation_rate = word;
  }
  return answers;
}

bool ProbeFolderWritable(const std::wstring& folder) {
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  // An unreadable folder or a read-only attribute counts as not writable, without a try.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY)) return false;
  std::wstring path = folder;
  // Example: "D:" becomes "D:\" before the name; "D:\" and "D:/x/" are kept as they are.
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  // A name of our own, created new: an existing file or a planted link at that name makes
  // the creation fail instead of being written through or deleted.
  path += L"corvane_temp_" + Utf8ToWide(NewGuidString()) + L".txt";
  base::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return false;
  static const wchar_t kText[] =
      L"Pelkrow\u79fb\u52a8\u5e94\u7528\u5f15\u64ce\uff5cPowered by Intel\u00ae Bridge Technology and Celadon";
  DWORD written = 0;
  // sizeof covers the terminating null, so every wide character plus two zero bytes is written.
  const bool ok = ::WriteFile(file.get(), kText, sizeof(kText), &written, nullptr) != FALSE;
  // Closed before the delete, since the handle was opened without sharing.
  file.reset();
  ::DeleteFileW(path.c_str());
  // Only the write's success counts; a failed delete still reports the folder writable.
  return ok;
}

#pragma once
// The volume and device calls of the drive probes behind one seam, so that the rules can
// be fed recorded answers. The product uses the real platform; tests install their own.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/seam.h"

class StoragePlatform {
 public:
  virtual ~StoragePlatform() = default;
  virtual DWORD LogicalDrives() = 0;
  virtual UINT DriveType(const std::wstring& root) = 0;
  // GetVolumeInformationW's file-system name of a root such as "C:\".
  virtual std::optional<std::wstring> FileSystemName(const std::wstring& root) = 0;
  virtual bool FreeSpace(const std::wstring& root, uint64_t* free_to_caller, uint64_t* total) = 0;
  virtual std::wstring WindowsDirectory() = 0;
  // The drive write test on a root such as "C:\".
  virtual bool RootWritable(const std::wstring& root) = 0;
  // INVALID_HANDLE_VALUE on failure.
  virtual HANDLE OpenDevice(const std::wstring& path, DWORD access, DWORD share) = 0;
  virtual bool Control(HANDLE device, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                       DWORD* returned) = 0;
  virtual void CloseDevice(HANDLE device) = 0;
};

// The platform in use: the real one unless a test overrides the seam with another.
StoragePlatform& Storage();
// Null means the real platform.
base::Seam<StoragePlatform*>& StoragePlatformSeam();

// Closes a device of the platform when the scope ends.
class DeviceHandle {
 public:
  DeviceHandle(StoragePlatform& platform, HANDLE handle) : platform_(platform), handle_(handle) {}
  ~DeviceHandle() {
    if (valid()) platform_.CloseDevice(handle_);
  }
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  StoragePlatform& platform_;
  HANDLE handle_;
};

// The answers a disk gives to the three media queries; no value where a query failed or
// returned another size.
struct DiskMediaAnswers {
  std::optional<bool> incurs_seek_penalty;
  std::optional<bool> trim_enabled;
  std::optional<uint16_t> rotation_rate;  // identify word 217
};
DiskMediaAnswers QueryDiskMedia(StoragePlatform& platform, HANDLE disk);

// The drive facts' solid-state rule (what the drive list shows): an ATA rotation rate decides
// when the disk gives one (1 = non-rotating); otherwise the disk must report both no seek
// penalty and TRIM enabled. A disk that says nothing is not counted as solid-state. The
// install-disk choice sorts disks by a rule of its own (ClassifyPhysicalDisk).
bool IsSolidStateMedia(const DiskMediaAnswers& answers);

// IOCTL_STORAGE_QUERY_PROPERTY, standard query of `property_id`, into `out`.
bool QueryStorageProperty(StoragePlatform& platform, HANDLE device, DWORD property_id, void* out, DWORD out_size,
                          DWORD* returned);

// Creates a file of a name no one else uses in `folder`, writes to it and removes it.
// Never opens an existing file or link.
bool ProbeFolderWritable(const std::wstring& folder);

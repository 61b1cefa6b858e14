/*
 * Stands in for the storage platform for as long as a FakeStorage lives, since its constructor
 * installs it through StoragePlatformSeam. Drive queries are answered from `drives`, keyed by
 * drive letter. Device opens are answered from `devices`, keyed by path. An open device's handle
 * is the address of its FakeDevice, so Control looks up the recorded answer on that device by
 * AnswerKey. The helpers at the end build answers from the real Windows descriptor structs.
 */
#pragma once
// A storage platform fed with recorded answers: drives with their volume facts and devices
// with the bytes each control code (and storage property) returns.

#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "probe/storage_platform.h"

namespace test {

struct FakeDrive {
  UINT type = DRIVE_FIXED;
  // No value makes the file-system-name query fail.
  std::optional<std::wstring> file_system = L"NTFS";
  std::optional<uint64_t> free;  // no value: the free-space query fails
  // Reported only when `free` has a value.
  uint64_t total = 0;
  bool writable = true;
};

struct FakeAnswer {
  bool ok = true;
  std::vector<uint8_t> bytes;  // copied into the output buffer
  // Set this below the byte count to make the call report a shorter answer than the bytes it
  // wrote.
  DWORD returned = 0xFFFFFFFF;  // default: the size of bytes
};

struct FakeDevice {
  // Key: control code, or for IOCTL_STORAGE_QUERY_PROPERTY the code plus the property id.
  std::map<uint64_t, FakeAnswer> answers;
};

// The control code goes in the high 32 bits and the property in the low ones. Control passes
// property 0 for every code but IOCTL_STORAGE_QUERY_PROPERTY, so answers to other codes must be
// keyed with the default.
inline uint64_t AnswerKey(DWORD code, DWORD property = 0) { return (uint64_t{code} << 32) | property; }

class FakeStorage : public StoragePlatform {
 public:
  // Keys are upper-case letters: LogicalDrives sets bit `letter - 'A'`, so 'C' gives mask 0x4.
  std::map<wchar_t, FakeDrive> drives;
  std::map<std::wstring, FakeDevice> devices;
  std::wstring windows_dir = L"C:\\windows";
  // Every path asked for, including ones with no device.
  std::vector<std::wstring> opened;
  // Successful opens minus closes, so zero after a run means each opened handle was closed.
  int open_handles = 0;

  FakeStorage() : installed_(StoragePlatformSeam().Override(this)) {}

  DWORD LogicalDrives() override {
    DWORD mask = 0;
    for (const auto& [letter, drive] : drives) mask |= 1u << (letter - L'A');
    return mask;
  }
  // Only the first character is read, so "C:\\" and "C:\\x" find the same drive; an empty root
  // finds none.
  const FakeDrive* Find(const std::wstring& root) const {
    const auto it = root.empty() ? drives.end() : drives.find(root[0]);
    return it == drives.end() ? nullptr : &it->second;
  }
  UINT DriveType(const std::wstring& root) override {
    const auto* d = Find(root);
    return d ? d->type : DRIVE_NO_ROOT_DIR;
  }
  std::optional<std::wstring> FileSystemName(const std::wstring& root) override {
    const auto* d = Find(root);
    return d ? d->file_system : std::nullopt;
  }
  // Fails, leaving both outputs untouched, when the drive is unknown or has no free value.
  bool FreeSpace(const std::wstring& root, uint64_t* free, uint64_t* total) override {
    const auto* d = Find(root);
    if (!d || !d->free) return false;
    *free = *d->free;
    *total = d->total;
    return true;
  }
  std::wstring WindowsDirectory() override { return windows_dir; }
  bool RootWritable(const std::wstring& root) override {
    const auto* d = Find(root);
    return d && d->writable;
  }
  // The handle is the address of the map's FakeDevice; std::map nodes do not move, so it stays
  // valid while the entry stays. Access and share flags are ignored.
  HANDLE OpenDevice(const std::wstring& path, DWORD, DWORD) override {
    opened.push_back(path);
    const auto it = devices.find(path);
    if (it == devices.end()) return INVALID_HANDLE_VALUE;
    ++open_handles;
    return reinterpret_cast<HANDLE>(&it->second);
  }
  bool Control(HANDLE handle, DWORD code, const void* in, DWORD, void* out, DWORD out_size,
               DWORD* returned) override {
    auto* device = reinterpret_cast<FakeDevice*>(handle);
    DWORD property = 0;
    // The property id is read from the caller's query, so the input must be a
    // STORAGE_PROPERTY_QUERY for this code.
    if (code == IOCTL_STORAGE_QUERY_PROPERTY) property = static_cast<const STORAGE_PROPERTY_QUERY*>(in)->PropertyId;
    const auto it = device->answers.find(AnswerKey(code, property));
    if (it == device->answers.end() || !it->second.ok) return false;
    const auto& bytes = it->second.bytes;
    // The copy is cut to the caller's buffer: 560 recorded bytes into a 512-byte buffer copies 512
    // and reports 512 unless `returned` says otherwise.
    std::memcpy(out, bytes.data(), std::min<size_t>(bytes.size(), out_size));
    *returned = it->second.returned != 0xFFFFFFFF ? it->second.returned
                                                  : static_cast<DWORD>(std::min<size_t>(bytes.size(), out_size));
    return true;
  }
  // Does not check the handle; it only balances `open_handles`.
  void CloseDevice(HANDLE) override { --open_handles; }

 private:
  base::Seam<StoragePlatform*>::ScopedOverride installed_;
};

template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Version and Size are set to the struct's size, as the descriptors carry them.
inline FakeAnswer SeekPenalty(bool incurs) {
  DEVICE_SEEK_PENALTY_DESCRIPTOR d = {};
  d.Version = d.Size = sizeof(d);
  d.IncursSeekPenalty = incurs;
  return {true, Bytes(d)};
}
inline FakeAnswer Trim(bool enabled) {
  DEVICE_TRIM_DESCRIPTOR d = {};
  d.Version = d.Size = sizeof(d);
  d.TrimEnabled = enabled;
  return {true, Bytes(d)};
}
inline FakeAnswer AtaIdentify(uint16_t rotation_rate) {
  std::vector<uint8_t> bytes(560, 0);
  // The rate lands at word 217 of the identify data, which starts 48 bytes in; 48 + 512 gives the
  // 560 bytes.
  std::memcpy(bytes.data() + 48 + 217 * 2, &rotation_rate, 2);
  return {true, bytes};
}
inline FakeAnswer BusType(STORAGE_BUS_TYPE bus) {
  STORAGE_DEVICE_DESCRIPTOR d = {};
  d.Version = d.Size = sizeof(d);
  d.BusType = bus;
  return {true, Bytes(d)};
}
// Only the first extent is filled; `count` is reported as given, whatever the bytes hold.
inline FakeAnswer Extent(DWORD disk_number, DWORD count = 1) {
  VOLUME_DISK_EXTENTS e = {};
  e.NumberOfDiskExtents = count;
  e.Extents[0].DiskNumber = disk_number;
  return {true, Bytes(e)};
}
inline FakeAnswer DeviceNumber(DWORD number) {
  STORAGE_DEVICE_NUMBER n = {};
  n.DeviceType = FILE_DEVICE_DISK;
  n.DeviceNumber = number;
  return {true, Bytes(n)};
}

}  // namespace test

#pragma once
// The system disk's identity (serial, model, firmware) from four kinds of disk query.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

class StoragePlatform;

namespace VLMacID {

struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string firmware;
};

bool GetDiskSerial(StoragePlatform& platform, DiskIdentity& out);
bool ReadDiskIdScsiMiniport(StoragePlatform& platform, DiskIdentity& out);
bool ReadDiskIdStorageProperty(StoragePlatform& platform, DiskIdentity& out);
bool ReadDiskIdSmartRetry(StoragePlatform& platform, DiskIdentity& out);
// The first query that answers, in the order above.
std::optional<DiskIdentity> ReadDiskIdentity(StoragePlatform& platform);

// Serial, firmware and model from a 512-byte identify block of which `available` bytes
// were returned (the rest reads as zero).
DiskIdentity ParseIdentifyWords(const uint8_t* identify, size_t available);
// One text field of a storage device descriptor; only the first `returned` bytes of the
// descriptor are read.
std::string DecodeDescriptorString(const uint8_t* descriptor, size_t returned, uint32_t offset, bool swap_pairs);

}  // namespace VLMacID

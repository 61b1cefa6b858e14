/*
 * Reads a disk's serial, model and firmware through four kinds of device query, each trying
 * numbered drives or controllers until one answers. Three of them send an identify request and
 * decode the returned 512-byte block with ParseIdentifyWords. The fourth asks for the storage
 * device descriptor and decodes its text fields with DecodeDescriptorString. ReadDiskIdentity
 * tries them in a fixed order and keeps the first success. All device access goes through the
 * StoragePlatform passed in, so callers can supply their own implementation.
 */
#include "report/utils/disk_identity.h"

#include <winioctl.h>
#include <ntddscsi.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "probe/storage_platform.h"

namespace VLMacID {
namespace {

constexpr DWORD kSmartGetVersion = 0x00074080;
constexpr DWORD kSmartRcvDriveData = 0x0007C088;
constexpr DWORD kScsiMiniportIdentify = 0x001B0501;
// The identify block starts this many bytes into every SMART reply buffer used below.
constexpr size_t kSendCmdOutHeader = 16;  // SENDCMDOUTPARAMS up to its buffer

// Each 16-bit word is stored low byte first, and the text puts the high byte first, so the bytes
// of each word come out swapped. For example, bytes 'B','A' give "AB", and words 10 to 19 give 20
// characters. Bytes past `available` read as zero. Only trailing spaces are trimmed, so zero bytes
// stay in the text.
std::string WordsText(const uint8_t* identify, size_t available, int first, int last) {
  std::string text;
  for (int word = first; word <= last; ++word) {
    const size_t at = static_cast<size_t>(word) * 2;
    const uint8_t low = at < available ? identify[at] : 0;
    const uint8_t high = at + 1 < available ? identify[at + 1] : 0;
    text += static_cast<char>(high);
    text += static_cast<char>(low);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsPrintable(unsigned char c) { return std::isprint(c) != 0; }

// Spaces count as 0. Letters are folded to lower case, so 'F' and 'f' both give 15. Callers pass
// only hex digits or spaces.
int HexValue(char c) {
  if (IsSpace(c)) return 0;
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

bool DeviceAnswer(StoragePlatform& platform, HANDLE device, DWORD code, const void* in, DWORD in_size,
                  std::vector<uint8_t>& out, DWORD* returned) {
  *returned = 0;
  return platform.Control(device, code, in, in_size, out.data(), static_cast<DWORD>(out.size()), returned);
}

bool SmartVersion(StoragePlatform& platform, HANDLE device, GETVERSIONINPARAMS& version) {
  std::vector<uint8_t> out(sizeof(GETVERSIONINPARAMS), 0);
  static_assert(sizeof(GETVERSIONINPARAMS) == 24);
  DWORD returned = 0;
  if (!DeviceAnswer(platform, device, kSmartGetVersion, nullptr, 0, out, &returned)) return false;
  std::memcpy(&version, out.data(), sizeof(version));
  return true;
}

// For example, 3 gives \\.\PhysicalDrive3.
std::wstring PhysicalDrive(int n) { return L"\\\\.\\PhysicalDrive" + std::to_wstring(n); }

}  // namespace

DiskIdentity ParseIdentifyWords(const uint8_t* identify, size_t available) {
  DiskIdentity id;
  id.serial = WordsText(identify, available, 10, 19);
  id.firmware = WordsText(identify, available, 23, 26);
  id.model = WordsText(identify, available, 27, 46);
  return id;
}

std::string DecodeDescriptorString(const uint8_t* descriptor, size_t returned, uint32_t offset, bool swap_pairs) {
  // An offset of 0 means the descriptor has no such field.
  if (offset == 0 || offset >= returned) return std::string();
  std::string raw;
  // The field ends at its first zero byte or at the end of the returned bytes.
  for (size_t at = offset; at < returned && descriptor[at] != 0; ++at) raw += static_cast<char>(descriptor[at]);

  std::string text;
  bool hex = true;
  for (char c : raw) {
    if (!IsHexDigit(c) && !IsSpace(c)) hex = false;
  }
  // A field of hex digits and spaces is read as hex pairs, so "3541" becomes "5A". An odd last
  // digit is dropped. If any pair decodes to a non-zero byte that is not printable, the raw text
  // is used instead. An empty raw field stays hex and yields an empty result.
  if (hex) {
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
      const unsigned char byte = static_cast<unsigned char>(HexValue(raw[i]) * 16 + HexValue(raw[i + 1]));
      if (byte != 0 && !IsPrintable(byte)) {
        hex = false;
        break;
      }
      text += static_cast<char>(byte);
    }
  }
  // In raw form, one non-printable character makes the whole field empty.
  if (!hex) {
    text.clear();
    for (char c : raw) {
      if (!IsPrintable(static_cast<unsigned char>(c))) return std::string();
      text += c;
    }
  }
  if (swap_pairs) {
    // With swap_pairs, "BADC" becomes "ABCD"; an odd last character stays in place.
    for (size_t i = 0; i + 1 < text.size(); i += 2) std::swap(text[i], text[i + 1]);
  }
  const size_t begin = text.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(begin, end - begin + 1);
}

bool GetDiskSerial(StoragePlatform& platform, DiskIdentity& out) {
  // Tries PhysicalDrive0 to 15 and stops at the first drive that gives an identify answer.
  for (int drive = 0; drive < 16; ++drive) {
    DeviceHandle disk(platform, platform.OpenDevice(PhysicalDrive(drive), GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE));
    if (!disk.valid()) continue;
    GETVERSIONINPARAMS version = {};
    // A drive whose SMART version query fails, or that reports an empty bIDEDeviceMap, is skipped.
    if (!SmartVersion(platform, disk.get(), version) || version.bIDEDeviceMap == 0) continue;
    SENDCMDINPARAMS in = {};
    in.cBufferSize = 512;
    in.irDriveRegs.bSectorCountReg = 1;
    in.irDriveRegs.bSectorNumberReg = 1;
    // Even drive numbers get 0xA0 and odd ones 0xB0.
    in.irDriveRegs.bDriveHeadReg = static_cast<BYTE>((drive & 1) ? 0xB0 : 0xA0);
    // The command is picked from bit 4+drive of bIDEDeviceMap. For drive 1 that is bit 5: 0xA1
    // when it is set, 0xEC otherwise.
    in.irDriveRegs.bCommandReg = static_cast<BYTE>((version.bIDEDeviceMap >> (4 + drive)) & 1 ? 0xA1 : 0xEC);
    in.bDriveNumber = static_cast<BYTE>(drive);
    // 528 bytes hold the 16-byte reply header and the 512-byte block. Only the 32 bytes of the
    // input parameters before their buffer are sent.
    std::vector<uint8_t> answer(528, 0);
    DWORD returned = 0;
    // A reply of 46 bytes or fewer is skipped. A longer but partial block still parses, with
    // missing words read as zero.
    if (!DeviceAnswer(platform, disk.get(), kSmartRcvDriveData, &in, 32, answer, &returned) || returned <= 46) {
      continue;
    }
    const size_t available = returned > kSendCmdOutHeader ? returned - kSendCmdOutHeader : 0;
    out = ParseIdentifyWords(answer.data() + kSendCmdOutHeader, available);
    return true;
  }
  return false;
}

bool ReadDiskIdScsiMiniport(StoragePlatform& platform, DiskIdentity& out) {
  constexpr size_t kSrbHeader = 28;
  // Tries \\.\Scsi0: to \\.\Scsi15: and, on each, targets 0 and 1.
  for (int controller = 0; controller < 16; ++controller) {
    DeviceHandle scsi(platform, platform.OpenDevice(L"\\\\.\\Scsi" + std::to_wstring(controller) + L":",
                                                    GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
    if (!scsi.valid()) continue;
    bool found = false;
    for (int target = 0; target < 2; ++target) {
      // The buffer holds the 28-byte SRB header, followed by 529 bytes of payload as set in
      // header.Length. The request sends 60 bytes, the header plus the 32-byte input parameters,
      // and the reply comes back in the same buffer.
      std::vector<uint8_t> buffer(557, 0);
      SRB_IO_CONTROL header = {};
      static_assert(sizeof(SRB_IO_CONTROL) == kSrbHeader);
      header.HeaderLength = kSrbHeader;
      std::memcpy(header.Signature, "SCSIDISK", 8);
      header.Timeout = 10000;
      header.ControlCode = kScsiMiniportIdentify;
      header.Length = 529;
      std::memcpy(buffer.data(), &header, sizeof(header));
      SENDCMDINPARAMS in = {};
      in.cBufferSize = 512;
      in.irDriveRegs.bCommandReg = 0xEC;
      in.irDriveRegs.bDriveHeadReg = 0xA0;
      in.bDriveNumber = static_cast<BYTE>(target);
      std::memcpy(buffer.data() + kSrbHeader, &in, 32);
      DWORD returned = 0;
      if (!platform.Control(scsi.get(), IOCTL_SCSI_MINIPORT, buffer.data(), 60, buffer.data(), 557, &returned)) {
        continue;
      }
      // The identify block follows the SRB header and the 16-byte SMART reply header.
      const size_t data_at = kSrbHeader + kSendCmdOutHeader;
      const size_t available = returned > data_at ? returned - data_at : 0;
      DiskIdentity id = ParseIdentifyWords(buffer.data() + data_at, available);
      // Since WordsText keeps zero bytes, a model that starts with one counts as empty.
      if (id.model.empty() || id.model[0] == 0) continue;
      // When both targets answer, target 1 overwrites target 0. The controller loop stops only
      // after both targets are tried.
      out = id;
      found = true;
    }
    if (found) return true;
  }
  return false;
}

bool ReadDiskIdStorageProperty(StoragePlatform& platform, DiskIdentity& out) {
  for (int drive = 0; drive < 16; ++drive) {
    // Opened with no read or write access, which this descriptor query does not need.
    DeviceHandle disk(platform, platform.OpenDevice(PhysicalDrive(drive), 0, FILE_SHARE_READ | FILE_SHARE_WRITE));
    if (!disk.valid()) continue;
    std::vector<uint8_t> descriptor(2048, 0);
    DWORD returned = 0;
    if (!QueryStorageProperty(platform, disk.get(), 0, descriptor.data(), 2048, &returned)) continue;
    // returned is clamped to the buffer so the decoding never reads past 2048 bytes.
    const size_t size = std::min<size_t>(returned, descriptor.size());
    STORAGE_DEVICE_DESCRIPTOR header = {};
    // The offsets come from the descriptor header, so a reply too short to hold them is skipped.
    if (size < offsetof(STORAGE_DEVICE_DESCRIPTOR, RawPropertiesLength)) continue;
    std::memcpy(&header, descriptor.data(), std::min(size, sizeof(header)));
    DiskIdentity id;
    // Only the serial has its character pairs swapped.
    id.serial = DecodeDescriptorString(descriptor.data(), size, header.SerialNumberOffset, true);
    id.model = DecodeDescriptorString(descriptor.data(), size, header.ProductIdOffset, false);
    id.firmware = DecodeDescriptorString(descriptor.data(), size, header.ProductRevisionOffset, false);
    const auto alnum = [&](size_t i) {
      return i < id.serial.size() && std::isalnum(static_cast<unsigned char>(id.serial[i]));
    };
    // The drive is accepted when character 0 or character 19 of the serial is a letter or digit;
    // otherwise the next drive is tried.
    if (!alnum(0) && !alnum(19)) continue;
    out = id;
    return true;
  }
  return false;
}

bool ReadDiskIdSmartRetry(StoragePlatform& platform, DiskIdentity& out) {
  // Unlike GetDiskSerial, this also shares delete, accepts any SMART version answer, and leaves
  // the drive number and drive/head register at zero.
  for (int drive = 0; drive < 16; ++drive) {
    DeviceHandle disk(platform,
                      platform.OpenDevice(PhysicalDrive(drive), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    if (!disk.valid()) continue;
    GETVERSIONINPARAMS version = {};
    if (!SmartVersion(platform, disk.get(), version)) continue;
    // 545 bytes hold the 33 input bytes sent, and the reply reuses the same buffer: a 16-byte
    // header, then the 512-byte block.
    std::vector<uint8_t> block(545, 0);
    SENDCMDINPARAMS in = {};
    in.cBufferSize = 512;
    in.irDriveRegs.bCommandReg = 0xEC;
    std::memcpy(block.data(), &in, 33);
    DWORD returned = 0;
    if (!platform.Control(disk.get(), kSmartRcvDriveData, block.data(), 33, block.data(), 545, &returned) ||
        returned <= 46) {
      continue;
    }
    const size_t available = returned > kSendCmdOutHeader ? returned - kSendCmdOutHeader : 0;
    out = ParseIdentifyWords(block.data() + kSendCmdOutHeader, available);
    return true;
  }
  return false;
}

std::optional<DiskIdentity> ReadDiskIdentity(StoragePlatform& platform) {
  DiskIdentity id;
  // The || stops at the first query that succeeds. A failing query leaves `id` unchanged, so the
  // result holds only the winner's fields.
  if (GetDiskSerial(platform, id) || ReadDiskIdScsiMiniport(platform, id) || ReadDiskIdStorageProperty(platform, id) ||
      ReadDiskIdSmartRetry(platform, id)) {
    return id;
  }
  return std::nullopt;
}

}  // namespace VLMacID

#pragma once
// The device id: an MD5 over hardware identifiers, remembered in the profile file
// "GlobalMgr.db" so that it survives the change of one identifier.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/scoped_handle.h"

namespace VLMacID {

// The identifier texts of one machine.
struct HardwareIds {
  std::string mac_text;                 // 12 lower-case hex digits
  std::optional<std::string> disk_text; // serial + model + firmware, when a disk answered
  std::optional<std::string> cpu_brand; // when its first character is not NUL
};

HardwareIds CollectHardwareIds();

// MD5 of `text` as 32 lower-case hex digits, and the digest.
std::string Md5Hex(const std::string& text, uint8_t digest[16]);

inline constexpr DWORD kProfileCreated = 0;
inline constexpr DWORD kProfileExisted = 80;
inline constexpr DWORD kProfileNoFolder = 3;
inline constexpr DWORD kProfileOpenFailed = 1631;

// Opens or creates <app_data>\Pelkrow\tavrix\GlobalMgr.db; status as the constants above.
// A junction or link in place of a folder or the file, or a file with a second name, is
// replaced by a new entry; the file is never opened through a link.
base::ScopedHandle OpenGlobalMgrDb(const std::wstring& app_data, std::wstring& path, DWORD& status);
// Compares the stored record with the current hashes; on a match writes the stored id to `id`.
bool MatchGlobalMgrRecord(const std::wstring& path, const std::string& mac_hash, const std::string& disk_hash,
                          const std::string& cpu_hash, bool mac_present, bool disk_present, bool cpu_present,
                          uint8_t id[16], bool& legacy);
// Replaces the file's content through `file`; false when it could not be written.
bool WriteGlobalMgrRecord(HANDLE file, const uint8_t id[16], const std::string& mac_hash,
                          const std::string& disk_hash, const std::string& cpu_hash);

class CSeqIDGenerator {
 public:
  virtual ~CSeqIDGenerator() = default;
  // Fills `id` from the machine's identifiers and the profile file in the user's roaming
  // application data.
  bool Generate(uint8_t id[16]);
  // The same on given identifiers and application-data folder (empty: no profile file).
  bool Generate(const HardwareIds& ids, const std::wstring& app_data, uint8_t id[16]);
};

}  // namespace VLMacID

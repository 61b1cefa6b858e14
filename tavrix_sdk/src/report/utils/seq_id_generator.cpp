#include "report/utils/seq_id_generator.h"

#include <shlobj.h>

#include <cctype>
#include <cstring>

#include "base/digest.h"
#include "base/entry_guard.h"
#include "base/special_folders.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "probe/cpuid_source.h"
#include "probe/storage_platform.h"
#include "report/utils/disk_identity.h"
#include "report/utils/mac_address.h"

namespace VLMacID {
namespace {

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Read with room beyond 32 characters: a longer stored value must not pass as a 32-digit one.
std::string ReadProfile(const std::wstring& path, const wchar_t* key) {
  wchar_t value[256] = {};
  ::GetPrivateProfileStringW(L"Profile", key, L"", value, 256, path.c_str());
  return WideToUtf8(value);
}

bool ParseId(const std::string& text, uint8_t id[16]) {
  if (text.size() != 32) return false;
  uint8_t parsed[16];
  for (size_t i = 0; i < 16; ++i) {
    const char high = text[i * 2], low = text[i * 2 + 1];
    if (!std::isxdigit(static_cast<unsigned char>(high)) || !std::isxdigit(static_cast<unsigned char>(low))) {
      return false;
    }
    parsed[i] = static_cast<uint8_t>(std::stoi(std::string{high, low}, nullptr, 16));
  }
  std::memcpy(id, parsed, 16);
  return true;
}

// Removes the entry at `path` itself: a link (file or folder kind) or a file, never what a
// link points to.
bool RemoveEntry(const std::wstring& path) {
  return ::DeleteFileW(path.c_str()) || ::RemoveDirectoryW(path.c_str());
}

// The profile lies in the user's own application data, where the user may have put a junction
// or link in its place: a link is replaced by a real folder, never gone through.
bool CreateFolder(const std::wstring& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED) return true;
  if (error != ERROR_ALREADY_EXISTS) return false;
  {
    const base::ScopedHandle entry =
        base::OpenEntryNoFollow(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (entry && !base::IsLinkOrUnknown(entry.get())) return true;
  }
  return RemoveEntry(path) && ::CreateDirectoryW(path.c_str(), nullptr);
}

}  // namespace

std::string Md5Hex(const std::string& text, uint8_t digest[16]) {
  Md5Context md5;
  md5.Update(text.data(), static_cast<uint32_t>(text.size()));
  md5.Final(digest);
  return LowerHex(digest, 16);
}

HardwareIds CollectHardwareIds() {
  HardwareIds ids;
  MacAddress mac{};
  GetPrimaryMacAddress(RealNetworkSource(), mac);
  ids.mac_text = FormatMacHex(mac);
  // This program runs on the NT family only, so every disk query applies.
  if (const auto disk = ReadDiskIdentity(Storage())) ids.disk_text = disk->serial + disk->model + disk->firmware;
  const std::string brand = CpuBrandFromCpuid(RealCpuid());
  if (!brand.empty()) ids.cpu_brand = brand;
  return ids;
}

base::ScopedHandle OpenGlobalMgrDb(const std::wstring& app_data, std::wstring& path, DWORD& status) {
  status = kProfileNoFolder;
  if (app_data.empty()) return base::ScopedHandle();
  std::wstring folder = app_data + L"\\Pelkrow";
  if (!CreateFolder(folder)) return base::ScopedHandle();
  folder += L"\\tavrix";
  if (!CreateFolder(folder)) return base::ScopedHandle();
  const std::wstring file_path = folder + L"\\GlobalMgr.db";
  if (file_path.size() > 260) {
    status = kProfileOpenFailed;
    return base::ScopedHandle();
  }
  // The file is truncated and rewritten by an elevated process: only the entry itself is
  // opened, and one that is a link or has a second name elsewhere is replaced, never written
  // through. Without delete sharing, the checked name cannot be swapped while it is held.
  constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  base::ScopedHandle file = base::OpenEntryNoFollow(file_path, kAccess, kShare, OPEN_EXISTING);
  if (file && (base::IsLinkOrUnknown(file.get()) || base::IsFolderEntry(file.get()))) {
    file.reset();
    if (!RemoveEntry(file_path)) {
      status = kProfileOpenFailed;
      return base::ScopedHandle();
    }
    ::SetLastError(ERROR_FILE_NOT_FOUND);
  }
  if (file) {
    status = kProfileExisted;
  } else if (::GetLastError() == ERROR_FILE_NOT_FOUND) {
    file = base::OpenEntryNoFollow(file_path, kAccess, kShare, CREATE_NEW);
    status = file ? kProfileCreated : kProfileOpenFailed;
  } else {
    status = kProfileOpenFailed;
  }
  if (file) path = file_path;
  return file;
}

bool MatchGlobalMgrRecord(const std::wstring& path, const std::string& mac_hash, const std::string& disk_hash,
                          const std::string& cpu_hash, bool mac_present, bool disk_present, bool cpu_present,
                          uint8_t id[16], bool& legacy) {
  const std::string config1 = ReadProfile(path, L"config1");
  const std::string config2 = ReadProfile(path, L"config2");
  const std::string config3 = ReadProfile(path, L"config3");
  const std::string config4 = ReadProfile(path, L"config4");
  const UINT config5 = ::GetPrivateProfileIntW(L"Profile", L"config5", 0, path.c_str());

  const bool match =
      EqualsIgnoreCase(config4, cpu_hash) && (EqualsIgnoreCase(config2, mac_hash) || EqualsIgnoreCase(config3, disk_hash));
  if (config1.size() != 32) return false;
  // A stored id that is not 32 hex digits is damaged: it never matches and is replaced.
  if (match && !ParseId(config1, id)) return false;
  const int present = int{mac_present} + int{disk_present} + int{cpu_present};
  const int stored = int{!config2.empty()} + int{!config3.empty()} + int{!config4.empty()};
  const bool result = match && present <= stored;
  if (config5 == 0 && cpu_present && (config2.empty() || config3.empty()) && present != 3 && present >= stored) {
    legacy = true;
    return false;
  }
  return result;
}

bool WriteGlobalMgrRecord(HANDLE file, const uint8_t id[16], const std::string& mac_hash,
                          const std::string& disk_hash, const std::string& cpu_hash) {
  const std::string record = "[Profile]\r\nconfig1=" + LowerHex(id, 16) + "\r\nconfig2=" + mac_hash +
                             "\r\nconfig3=" + disk_hash + "\r\nconfig4=" + cpu_hash + "\r\nconfig5=1\r\n";
  // Only through the handle that was checked: the name is never opened again.
  LARGE_INTEGER start = {};
  DWORD written = 0;
  return ::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(file) &&
         ::WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr) &&
         written == record.size();
}

bool CSeqIDGenerator::Generate(uint8_t id[16]) {
  // Without the shell's create flag: a redirected shell folder would be made as administrator.
  return Generate(CollectHardwareIds(), GetSpecialFolderPath(CSIDL_APPDATA), id);
}

bool CSeqIDGenerator::Generate(const HardwareIds& ids, const std::wstring& app_data, uint8_t id[16]) {
  uint8_t digest[16];
  const std::string mac_hash = Md5Hex(ids.mac_text, digest);
  const std::string disk_hash = ids.disk_text ? Md5Hex(*ids.disk_text, digest) : std::string();
  const std::string cpu_hash = ids.cpu_brand ? Md5Hex(*ids.cpu_brand, digest) : std::string();

  // The profile lies in the user's app data: checked, removed, made and read with the user's
  // rights. Without them it is left alone and the id comes from the hardware alone.
  base::UserRightsScope rights("device profile");
  std::wstring path;
  DWORD status = 0;
  const base::ScopedHandle file = rights.ok() ? OpenGlobalMgrDb(app_data, path, status) : base::ScopedHandle();
  bool legacy = false;
  if (status == kProfileExisted &&
      MatchGlobalMgrRecord(path, mac_hash, disk_hash, cpu_hash, true, ids.disk_text.has_value(),
                           ids.cpu_brand.has_value(), id, legacy)) {
    return true;
  }
  std::string source = ids.mac_text;
  if (ids.disk_text) source += *ids.disk_text;
  if (legacy && ids.cpu_brand) source += *ids.cpu_brand;
  Md5Hex(source, id);
  if (file) WriteGlobalMgrRecord(file.get(), id, mac_hash, disk_hash, cpu_hash);
  return true;
}

}  // namespace VLMacID

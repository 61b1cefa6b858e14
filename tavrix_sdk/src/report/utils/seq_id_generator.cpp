#include "report/utils/seq_id_generator.h"

#include <shlobj.h>

#include <cctype>
#include <cstring>

#include "base/digest.h"
#include "base/special_folders.h"
#include "base/system_helpers.h"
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

bool CreateFolder(const std::wstring& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD error = ::GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED;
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

HANDLE OpenGlobalMgrDb(const std::wstring& app_data, std::wstring& path, DWORD& status) {
  status = kProfileNoFolder;
  if (app_data.empty()) return INVALID_HANDLE_VALUE;
  std::wstring folder = app_data + L"\\Pelkrow";
  if (!CreateFolder(folder)) return INVALID_HANDLE_VALUE;
  folder += L"\\tavrix";
  if (!CreateFolder(folder)) return INVALID_HANDLE_VALUE;
  const std::wstring file_path = folder + L"\\GlobalMgr.db";
  if (file_path.size() > 260) {
    status = kProfileOpenFailed;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = ::CreateFileW(file_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    status = kProfileExisted;
  } else if (::GetLastError() == ERROR_FILE_NOT_FOUND) {
    file = ::CreateFileW(file_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    status = file != INVALID_HANDLE_VALUE ? kProfileCreated : kProfileOpenFailed;
  } else {
    status = kProfileOpenFailed;
  }
  if (file != INVALID_HANDLE_VALUE) path = file_path;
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

void WriteGlobalMgrRecord(HANDLE file, const std::wstring& path, const uint8_t id[16], const std::string& mac_hash,
                          const std::string& disk_hash, const std::string& cpu_hash) {
  const std::string record = "[Profile]\r\nconfig1=" + LowerHex(id, 16) + "\r\nconfig2=" + mac_hash +
                             "\r\nconfig3=" + disk_hash + "\r\nconfig4=" + cpu_hash + "\r\nconfig5=1\r\n";
  ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  ::SetEndOfFile(file);
  LARGE_INTEGER size = {};
  HANDLE target = file;
  HANDLE reopened = INVALID_HANDLE_VALUE;
  if (::GetFileSizeEx(file, &size) && size.QuadPart != 0) {
    reopened = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reopened == INVALID_HANDLE_VALUE) return;
    target = reopened;
  }
  DWORD written = 0;
  ::WriteFile(target, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
  if (reopened != INVALID_HANDLE_VALUE) ::CloseHandle(reopened);
}

bool CSeqIDGenerator::Generate(uint8_t id[16]) {
  return Generate(CollectHardwareIds(), GetSpecialFolderPath(CSIDL_APPDATA | CSIDL_FLAG_CREATE), id);
}

bool CSeqIDGenerator::Generate(const HardwareIds& ids, const std::wstring& app_data, uint8_t id[16]) {
  uint8_t digest[16];
  const std::string mac_hash = Md5Hex(ids.mac_text, digest);
  const std::string disk_hash = ids.disk_text ? Md5Hex(*ids.disk_text, digest) : std::string();
  const std::string cpu_hash = ids.cpu_brand ? Md5Hex(*ids.cpu_brand, digest) : std::string();

  std::wstring path;
  DWORD status = 0;
  HANDLE file = OpenGlobalMgrDb(app_data, path, status);
  bool legacy = false;
  if (status == kProfileExisted &&
      MatchGlobalMgrRecord(path, mac_hash, disk_hash, cpu_hash, true, ids.disk_text.has_value(),
                           ids.cpu_brand.has_value(), id, legacy)) {
    ::CloseHandle(file);
    return true;
  }
  std::string source = ids.mac_text;
  if (ids.disk_text) source += *ids.disk_text;
  if (legacy && ids.cpu_brand) source += *ids.cpu_brand;
  Md5Hex(source, id);
  if (file != INVALID_HANDLE_VALUE) {
    WriteGlobalMgrRecord(file, path, id, mac_hash, disk_hash, cpu_hash);
    ::CloseHandle(file);
  }
  return true;
}

}  // namespace VLMacID

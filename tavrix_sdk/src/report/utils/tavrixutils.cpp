#include "report/utils/tavrixutils.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstdio>
#include <cwchar>
#include <limits>
#include <thread>
#include <vector>

#include "base/special_folders.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "report/tavrix_config_store.h"

namespace tavrix {

namespace {

constexpr DWORD kIniValueChars = 259;

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring NormaliseSlashes(std::wstring path) {
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  size_t pair;
  while ((pair = path.find(L"\\\\")) != std::wstring::npos) path.erase(pair, 1);
  return path;
}

// Asked without the shell's create flag: the user's shell folders may name any place, and an
// elevated process would make it there as administrator. What is missing below it is made by
// the callers with the user's rights.
std::wstring ShellAppData() { return GetSpecialFolderPath(CSIDL_APPDATA); }

// One path per ini kind, fixed by the first call that has an app key to name it after: a
// report made before InitSDK must not pin the paths to an empty key for the whole process.
class IniPathSlot {
 public:
  explicit IniPathSlot(const wchar_t* subfolder) : subfolder_(subfolder) {}
  std::wstring Get() {
    std::lock_guard lock(mutex_);
    if (!path_.empty()) return path_;
    const std::string& app_key = StoredTavrixConfig().app_key;
    if (app_key.empty()) return std::wstring();
    std::wstring path = BuildIniPath(GetAppDataDir(), subfolder_, app_key);
    {
      base::UserRightsScope rights("telemetry ini folder");
      if (!rights.ok()) return std::wstring();
      CreateParentDirectory(path);
    }
    path_ = std::move(path);
    return path_;
  }

 private:
  const wchar_t* subfolder_;
  std::mutex mutex_;
  std::wstring path_;
};

int64_t ParseCounter(const std::wstring& text) {
  // Leading blanks and a sign accepted, digits up to the first other character; none gives 0.
  return static_cast<int64_t>(std::wcstoll(text.c_str(), nullptr, 10));
}

}  // namespace

base::Seam<std::function<std::wstring()>>& AppDataDirSeam() {
  static base::Seam<std::function<std::wstring()>> seam(ShellAppData);
  return seam;
}

IniCache& IniCache::Instance() {
  static IniCache* cache = new IniCache();  // never destroyed: reports may come during exit
  return *cache;
}

std::wstring IniCache::Read(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                            const std::wstring& default_value) {
  std::lock_guard lock(mutex_);
  return ReadLocked(file, section, key, default_value);
}

std::wstring IniCache::ReadLocked(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                                  const std::wstring& default_value) {
  if (file.empty()) return default_value;
  auto& keys = entries_[file][section];
  const auto found = keys.find(key);
  if (found != keys.end()) return found->second;
  wchar_t buffer[kIniValueChars] = {};
  {
    // The files lie in the user's app data. Unread, the value is not kept: a later call reads again.
    base::UserRightsScope rights("telemetry ini read");
    if (!rights.ok()) return default_value;
    ::GetPrivateProfileStringW(section.c_str(), key.c_str(), default_value.c_str(), buffer, kIniValueChars,
                               file.c_str());
  }
  return keys[key] = buffer;
}

int64_t IniCache::Increment(const std::wstring& file, const std::wstring& section, const std::wstring& key) {
  // One lock for read and update: two reports at the same moment get distinct numbers.
  std::lock_guard lock(mutex_);
  const int64_t last = ParseCounter(ReadLocked(file, section, key, L"0"));
  // A value at the top (the parse holds a larger one there) counts again from a fresh
  // profile's first number: holding it would repeat one number on every report.
  const int64_t next = last == std::numeric_limits<int64_t>::max() ? 1 : last + 1;
  if (!file.empty()) {
    entries_[file][section][key] = std::to_wstring(next);
    changed_ = true;
  }
  return next;
}

void IniCache::Flush() {
  std::lock_guard lock(mutex_);
  FlushLocked();
}

void IniCache::FlushIfChanged() {
  std::lock_guard lock(mutex_);
  if (changed_) FlushLocked();
}

void IniCache::FlushLocked() {
  base::UserRightsScope rights("telemetry ini write");
  if (!rights.ok()) return;  // kept as changed: a later flush writes it
  changed_ = false;
  for (const auto& [file, sections] : entries_) {
    if (file.empty()) continue;
    for (const auto& [section, keys] : sections) {
      for (const auto& [key, value] : keys) {
        ::WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), file.c_str());
      }
    }
  }
}

std::wstring BuildIniPath(const std::wstring& app_data, std::wstring_view subfolder, const std::string& app_key) {
  if (app_key.empty()) return std::wstring();
  wchar_t folder[MAX_PATH] = {};
  if (app_data.size() >= MAX_PATH) return std::wstring();
  app_data.copy(folder, app_data.size());
  if (!::PathAppendW(folder, std::wstring(subfolder).c_str())) return std::wstring();
  std::wstring base = folder;
  if (!base.empty() && base.back() != L'\\') base += L'\\';
  return base + Utf8ToWide(app_key) + L".ini";
}

std::wstring GetTavrixIniPath() {
  static IniPathSlot* slot = new IniPathSlot(L"Pelkrow\\TavrixConfig\\");
  return slot->Get();
}

std::wstring GetDtIniPath() {
  static IniPathSlot* slot = new IniPathSlot(L"Pelkrow\\DtConfig\\");
  return slot->Get();
}

std::string NextLogSequence() {
  const int64_t next = IniCache::Instance().Increment(GetTavrixIniPath(), GetProcessFileName(), L"logid");
  return std::to_string(next);
}

std::string ReadSeqTime() {
  return WideToUtf8(IniCache::Instance().Read(GetDtIniPath(), L"seq_time", L"timestamp", L"0"));
}

std::wstring GetProcessFileName() {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0) return std::wstring();
  return ::PathFindFileNameW(path);
}

std::wstring GetAppDataDir() {
  const auto source = AppDataDirSeam().Get();
  return source ? source() : std::wstring();
}

bool CreateDirectoryTree(const std::wstring& path) {
  if (path.empty()) return false;
  std::wstring normal = NormaliseSlashes(path);
  const size_t first = normal.find(L'\\');
  if (first == std::wstring::npos || first < 2) return false;
  if (normal.back() != L'\\') normal += L'\\';
  for (size_t at = normal.find(L'\\'); at != std::wstring::npos; at = normal.find(L'\\', at + 1)) {
    const std::wstring part = normal.substr(0, at);
    if (IsFolder(part)) continue;
    if (!::CreateDirectoryW(part.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return true;
}

bool CreateParentDirectory(const std::wstring& file_path) {
  const std::wstring normal = NormaliseSlashes(file_path);
  const size_t last = normal.find_last_of(L'\\');
  return CreateDirectoryTree(last == std::wstring::npos ? std::wstring() : normal.substr(0, last));
}

bool IsValidUtf8(std::string_view text, size_t* code_points) {
  size_t count = 0;
  size_t i = 0;
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    size_t follow = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (lead <= 0x7F) {
      follow = 0;
    } else if (in(lead, 0xC2, 0xDF)) {
      follow = 1;
    } else if (lead == 0xE0) {
      follow = 2, lo = 0xA0;
    } else if (lead == 0xED) {
      follow = 2, hi = 0x9F;
    } else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) {
      follow = 2;
    } else if (lead == 0xF0) {
      follow = 3, lo = 0x90;
    } else if (in(lead, 0xF1, 0xF3)) {
      follow = 3;
    } else if (lead == 0xF4) {
      follow = 3, hi = 0x8F;
    } else {
      return false;  // 80-BF stray continuation, C0/C1 overlong, F5-FF
    }
    if (i + follow >= text.size()) return false;  // cut short by the end of the text
    for (size_t k = 1; k <= follow; ++k) {
      const unsigned char b = byte(i + k);
      if (k == 1 ? !in(b, lo, hi) : !in(b, 0x80, 0xBF)) return false;
    }
    i += follow + 1;
    ++count;
  }
  if (code_points) *code_points = count;
  return true;
}

std::string ToValidUtf8(const std::string& text) {
  if (text.empty() || IsValidUtf8(text)) return text;
  const int wide_length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (wide_length <= 0) return kInvalidUtf8Text;
  std::wstring wide(static_cast<size_t>(wide_length), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), wide_length);
  // The result must fit 2 x (length + 1) bytes, terminator included.
  std::vector<char> buffer(2 * (text.size() + 1), '\0');
  const int written = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, buffer.data(),
                                            static_cast<int>(buffer.size()) - 1, nullptr, nullptr);
  if (written <= 0) return kInvalidUtf8Text;
  std::string converted(buffer.data(), static_cast<size_t>(written));
  size_t code_points = 0;
  if (!IsValidUtf8(converted, &code_points) || code_points == 0) return kInvalidUtf8Text;
  return converted;
}

void MergeParams(std::map<std::string, std::string>& target, const std::map<std::string, std::string>& source,
                 bool check) {
  for (const auto& [key, value] : source) target[key] = check ? ToValidUtf8(value) : value;
}

std::string NewLogId() {
  GUID guid;
  if (FAILED(::CoCreateGuid(&guid))) return std::string();
  char text[40];
  std::snprintf(text, sizeof(text), "%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

int WorkerCountFor(unsigned hardware_threads) {
  if (hardware_threads >= 4) return 4;
  if (hardware_threads == 3) return 3;
  return 2;
}

int TavrixWorkerCount() {
  static const int count = WorkerCountFor(std::thread::hardware_concurrency());
  return count;
}

}  // namespace tavrix

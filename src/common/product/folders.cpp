#include "product/folders.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "base/admin_folder.h"
#include "base/special_folders.h"
#include "base/system_helpers.h"
#include "product/product_names.h"

namespace {

constexpr const wchar_t* kAppDataFolders[] = {L"..",           L".",    L"apps",      L"config",
                                              L"db",           L"offline-page", L"web-engine-cache",
                                              L"qrbn",         L"resources",    L"context_menu",
                                              L"cef",          L"vm",           L"ams_cache"};
constexpr const wchar_t* kTempFolders[] = {L"",      L"resources\\tips", L"install-resources", L"mode-maps", L"cache",
                                           L"boot-animation", L"caton",  L"crash",             L"vm"};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring LastComponent(const std::wstring& dir) {
  const auto pos = dir.find_last_of(L"\\/");
  return pos == std::wstring::npos ? dir : dir.substr(pos + 1);
}

std::wstring DropLastComponent(const std::wstring& dir) {
  const auto pos = dir.find_last_of(L"\\/");
  if (pos == std::wstring::npos) return std::wstring();
  std::wstring parent = dir.substr(0, pos);
  while (!parent.empty() && IsSeparator(parent.back())) parent.pop_back();
  return parent;
}

}  // namespace

const wchar_t* AppDataFolderName(int index) { return kAppDataFolders[index]; }
const wchar_t* TempFolderName(int index) { return kTempFolders[index]; }

std::wstring GetProductRootDir(const std::wstring& dir) {
  std::wstring result = dir;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::swscanf(LastComponent(result).c_str(), L"%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
    result = DropLastComponent(result);
  }
  if (_wcsicmp(LastComponent(result).c_str(), L"Application") == 0) result = DropLastComponent(result);
  return result;
}

std::wstring StripDevicePrefix(const std::wstring& path) {
  if (path.empty()) return path;
  auto normalise = [](const std::wstring& p) {
    return std::filesystem::path(p).lexically_normal().make_preferred().wstring();
  };
  // This runtime's normalisation folds a leading double separator into one, which would
  // hide the device prefix and turn a share name into a rooted path: keep them apart.
  if (path.size() > 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
      IsSeparator(path[3])) {
    return normalise(path.substr(4));
  }
  if (path.size() > 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return L"\\\\" + normalise(path.substr(2));
  return normalise(path);
}

std::wstring GetSpecialFolderOr(int csidl, const std::wstring& default_path) {
  std::wstring path = GetSpecialFolderPath(csidl);
  return path.empty() ? default_path : path;
}

std::wstring ReadSmallTextFile(const std::wstring& path) {
  FILE* file = _wfopen(path.c_str(), L"rt");
  if (!file) return std::wstring();
  char buffer[32] = {};
  const size_t got = std::fread(buffer, 1, 31, file);
  std::fclose(file);
  return Utf8ToWide(std::string(buffer, got).c_str());
}

std::filesystem::path GetTempMakerDir(bool create) {
  wchar_t temp[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH + 1, temp);
  std::filesystem::path dir = std::filesystem::path(temp) / product_names::kMaker;
  if (create) EnsureDirectory(dir.wstring());
  return dir;
}

std::wstring GetTempSubDir(int index) {
  const std::wstring dir = (GetTempMakerDir(true) / product_names::kProduct / TempFolderName(index)).wstring();
  if (!dir.empty()) EnsureDirectory(dir);
  return dir;
}

std::wstring GetPrivateFoldersParent(const std::wstring& user_fallback, unsigned long* error) {
  DWORD code = ERROR_SUCCESS;
  std::wstring parent = base::PrivateFoldersParent(std::wstring(product_names::kMaker) + L"\\" + product_names::kProduct,
                                                   user_fallback, &code);
  *error = code;
  return parent;
}

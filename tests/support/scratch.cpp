/*
 * Test scratch helpers: NewGuidText gives a GUID without braces, which ScratchDir uses to name a
 * fresh folder under the temp path and delete it on destruction. ScopedTempEnv saves TEMP and TMP,
 * repoints them and restores or removes them at scope end. ReadFileBytes and WriteFileBytes move
 * whole files as raw bytes.
 */
#include "scratch.h"

#include <windows.h>
#include <objbase.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace test {

std::wstring NewGuidText() {
  GUID guid;
  ::CoCreateGuid(&guid);
  wchar_t text[64] = {};
  ::StringFromGUID2(guid, text, 64);
  std::wstring s(text);
  // StringFromGUID2 writes the braced form; dropping the first and last character leaves the bare
  // GUID.
  return s.substr(1, s.size() - 2);
}

ScratchDir::ScratchDir(const std::wstring& tag) {
  wchar_t temp[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH + 1, temp);
  // For example, the default tag "t" gives corvane-test-t-<guid> under the temp path.
  path_ = std::filesystem::path(temp) / (L"corvane-test-" + tag + L"-" + NewGuidText());
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind.
  std::filesystem::remove_all(path_, ec);
}

namespace {
bool GetEnv(const wchar_t* name, std::wstring& out) {
  wchar_t buffer[32768];
  DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
  // Zero means the variable is unset. A result of 32768 or more is the size the value would need,
  // so the value is treated as absent.
  if (n == 0 || n >= 32768) return false;
  out.assign(buffer, n);
  return true;
}
}  // namespace

ScopedTempEnv::ScopedTempEnv(const std::wstring& folder) {
  had_temp_ = GetEnv(L"TEMP", old_temp_);
  had_tmp_ = GetEnv(L"TMP", old_tmp_);
  ::SetEnvironmentVariableW(L"TEMP", folder.c_str());
  ::SetEnvironmentVariableW(L"TMP", folder.c_str());
}

ScopedTempEnv::~ScopedTempEnv() {
  ::SetEnvironmentVariableW(L"TEMP", had_temp_ ? old_temp_.c_str() : nullptr);
  ::SetEnvironmentVariableW(L"TMP", had_tmp_ ? old_tmp_.c_str() : nullptr);
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace test

#pragma once
// Scratch folders for tests: a unique folder under %TEMP% that is removed afterwards.

#include <filesystem>
#include <string>

namespace test {

class ScratchDir {
 public:
  explicit ScratchDir(const std::wstring& tag = L"t");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::wstring wpath() const { return path_.wstring(); }
  std::filesystem::path operator/(const std::wstring& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Points %TEMP% and %TMP% of this process at another folder until the scope ends.
class ScopedTempEnv {
 public:
  explicit ScopedTempEnv(const std::wstring& folder);
  ~ScopedTempEnv();

 private:
  std::wstring old_temp_, old_tmp_;
  bool had_temp_ = false, had_tmp_ = false;
};

std::wstring NewGuidText();
std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace test

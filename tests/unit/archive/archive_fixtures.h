#pragma once
// Where the archive tests find the format library and the archives made at build time.

#include <filesystem>
#include <map>
#include <string>

#include "base/system_helpers.h"

namespace test {

inline std::filesystem::path ArchiveFixtures() {
  return std::filesystem::path(GetExePath()).parent_path() / L"archives";
}
inline std::wstring ArchiveLibraryPath() { return (ArchiveFixtures() / L"7za.dll").wstring(); }

// Every file below `root` (relative path with backslashes -> bytes), and "<dir>" for folders.
std::map<std::wstring, std::string> ReadTree(const std::filesystem::path& root);

}  // namespace test

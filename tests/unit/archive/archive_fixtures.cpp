/*
 * Snapshots a directory tree as a map from each entry's path, relative to the root, to its file
 * bytes or "<dir>" for folders, so two trees compare with one equality.
 */
#include "archive_fixtures.h"

#include "scratch.h"

namespace test {

std::map<std::wstring, std::string> ReadTree(const std::filesystem::path& root) {
  std::map<std::wstring, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::wstring relative = entry.path().lexically_relative(root).wstring();
    tree[relative] = entry.is_directory() ? std::string("<dir>") : ReadFileBytes(entry.path());
  }
  return tree;
}

}  // namespace test

#pragma once
// Texts and look-ups of the custom page's space line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/drives.h"

// "%.2f %s" with B, KB, MB, GB or TB.
std::wstring FormatByteSize(uint64_t bytes);

// The first record whose root starts with the folder's first character (exact, case-sensitive).
std::optional<DiskInfo> FindDriveRecord(const std::vector<DiskInfo>& list, const std::wstring& folder);

// The install folder's parent (drive part kept) joined with "CorvaneData".
std::wstring DataFolderOf(const std::wstring& install_dir);

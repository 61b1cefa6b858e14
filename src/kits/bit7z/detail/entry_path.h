#pragma once
// The check every archive entry name passes before the extractor builds a path from it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bit7z::detail {

// Splits an entry name into plain path components below the target folder. Answers the
// reason for refusing the name, or nothing when `parts` holds the components.
std::optional<std::string> CheckEntryPath(std::wstring_view name, std::vector<std::wstring>* parts);

}  // namespace bit7z::detail

#pragma once
// Component names become folder and file names under the install folder, whether they come
// from the gateway or from a local cache: only one plain path component is accepted.

#include <string_view>

namespace data {

// False for empty names, "." and "..", path separators, colons, characters Windows refuses
// in file names, trailing dots or spaces, and device names (CON, NUL, COM1, LPT1.txt ...).
bool IsSafeComponentName(std::string_view name);

}  // namespace data

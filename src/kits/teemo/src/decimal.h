#pragma once
// Numbers in what a server or the resume index hands us: plain decimal digits only.

#include <cstdint>
#include <string>

namespace teemo::detail {

// False for an empty text, any character that is not a digit (no sign, no blanks) and more
// than 18 digits, which could overflow.
bool ParseInt(const std::string& text, int64_t& out);

}  // namespace teemo::detail

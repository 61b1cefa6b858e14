#pragma once
// Text from outside (a network name, a getter's answer) made valid UTF-8 by our own rule, so
// the result does not depend on how the platform's converter treats broken sequences.

#include <string>
#include <string_view>

// Every byte that does not start a complete, shortest, non-surrogate sequence up to U+10FFFF
// becomes U+FFFD; the bytes after it are read afresh.
std::string ToValidUtf8(std::string_view text);

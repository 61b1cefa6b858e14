#pragma once
// A new random GUID as 36 upper-case hex characters with dashes, no braces.

#include <string>

std::string NewGuidString();

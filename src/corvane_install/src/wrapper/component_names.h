#pragma once
// The names the window shows for the engine's component types.

#include <cstdint>
#include <optional>
#include <string>

// The name of a type; empty for a type the table does not hold. No type means the store
// product itself (type 1).
std::wstring ComponentDisplayName(std::optional<int32_t> type);

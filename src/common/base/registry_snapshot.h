#pragma once
// A copy of a registry key with all its values and subkeys, read at one moment and written
// back later: what existed before a run is put back after a clean-up that removed the key.

#include <windows.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct RegistryKeyCopy {
  struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    bool operator==(const Value&) const = default;
  };
  std::map<std::wstring, Value> values;  // "" is the key's default value
  std::map<std::wstring, RegistryKeyCopy> subkeys;
  bool operator==(const RegistryKeyCopy&) const = default;
};

// What a copy may hold. Whoever may write the key (the user, for the user's hive) decides its
// size, and the copy is kept for the whole run: a tree beyond these is not copied at all.
// The product's own keys hold some kilobytes in a few dozen values, two levels deep.
inline constexpr size_t kMaxRegistryCopyBytes = size_t{4} << 20;  // value data and names, in bytes
inline constexpr size_t kMaxRegistryCopyEntries = 4096;            // values and subkeys
inline constexpr size_t kMaxRegistryCopyDepth = 16;                // subkey levels below the key

enum class RegistryTreeRead {
  kWhole,     // the copy is the key as it was
  kAbsent,    // no such key
  kNotWhole,  // the key exists but was not copied: changed while read, unreadable, or beyond the bounds
};

// The key as it is now; nullopt when it does not exist or cannot be read whole (`outcome`,
// when given, says which).
std::optional<RegistryKeyCopy> ReadRegistryTree(HKEY root, const std::wstring& key,
                                                RegistryTreeRead* outcome = nullptr);
// Creates the key when missing and writes every value and subkey of `copy` into it (other
// values stay); true when everything was written.
bool WriteRegistryTree(HKEY root, const std::wstring& key, const RegistryKeyCopy& copy);

#pragma once
// A copy of a registry key with all its values and subkeys, read at one moment and written
// back later: what existed before a run is put back after a clean-up that removed the key.

#include <windows.h>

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

// The key as it is now; nullopt when it does not exist or cannot be read whole.
std::optional<RegistryKeyCopy> ReadRegistryTree(HKEY root, const std::wstring& key);
// Creates the key when missing and writes every value and subkey of `copy` into it (other
// values stay); true when everything was written.
bool WriteRegistryTree(HKEY root, const std::wstring& key, const RegistryKeyCopy& copy);

/*
 * Copies a registry tree into nested maps and writes such a copy back. ReadRegistryTree opens the
 * key and hands it to a fresh TreeReader, whose byte, entry and depth budgets span the whole tree,
 * so any overrun, failed call or change seen mid-read gives no copy at all. WriteKey recreates
 * keys and sets values, carrying on past failures.
 */
#include "base/registry_snapshot.h"

#include <algorithm>

#include "base/scoped_handle.h"

namespace {

// Registry names are at most 16,383 characters; key names at most 255.
constexpr DWORD kMaxValueName = 16384;
// Buffer lengths in characters, one above each maximum for the terminator.
constexpr DWORD kMaxKeyName = 256;

// Reads a tree within the bounds of the header: every value passes through one buffer, which
// grows to the largest value met (at most the bytes still allowed), and each value keeps only
// its own bytes.
class TreeReader {
 public:
  bool Read(HKEY handle, RegistryKeyCopy& copy, size_t depth) {
    DWORD value_count = 0, max_data = 0;
    if (::RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &value_count, nullptr,
                           &max_data, nullptr, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    // Checked up front against entries only; each value still spends its own entry below.
    if (value_count > entries_left_) return false;
    // The buffer is capped at the bytes still allowed plus two bytes; a larger value fails
    // enumeration with ERROR_MORE_DATA, ending the read. For example, max_data of 10 MiB with 4
    // MiB left gives a buffer of 4 MiB + 2.
    const size_t largest = std::min<size_t>(max_data, bytes_left_) + 2;
    if (data_.size() < largest) data_.resize(largest);
    for (DWORD i = 0; i < value_count; ++i) {
      DWORD name_length = kMaxValueName;
      DWORD type = REG_NONE;
      DWORD size = static_cast<DWORD>(data_.size());
      // ERROR_MORE_DATA: larger than what is left to spend, or grown since the count above.
      const LSTATUS status =
          ::RegEnumValueW(handle, i, name_.data(), &name_length, nullptr, &type, data_.data(), &size);
      if (status != ERROR_SUCCESS) return false;  // changed under us, or too large: not a whole copy
      if (!Spend(size + name_length * sizeof(wchar_t))) return false;
      copy.values[std::wstring(name_.data(), name_length)] =
          RegistryKeyCopy::Value{type, std::vector<BYTE>(data_.begin(), data_.begin() + size)};
    }
    for (DWORD i = 0;; ++i) {
      wchar_t sub[kMaxKeyName] = {};
      DWORD length = kMaxKeyName;
      const LSTATUS status = ::RegEnumKeyExW(handle, i, sub, &length, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status != ERROR_SUCCESS) return false;
      // A subkey costs one entry and its name's bytes; a key 16 levels down that has any subkey
      // fails the whole read.
      if (depth >= kMaxRegistryCopyDepth || !Spend(length * sizeof(wchar_t))) return false;
      base::ScopedRegKey child;
      if (::RegOpenKeyExW(handle, sub, 0, KEY_READ, child.put()) != ERROR_SUCCESS) return false;
      // operator[] creates the subkey's entry before it is filled; on failure the partial copy is
      // discarded by the caller.
      if (!Read(child.get(), copy.subkeys[std::wstring(sub, length)], depth + 1)) return false;
    }
    return true;
  }

 private:
  // Each call uses one entry and the given bytes; the budgets are never restored.
  bool Spend(size_t bytes) {
    if (entries_left_ == 0 || bytes > bytes_left_) return false;
    --entries_left_;
    bytes_left_ -= bytes;
    return true;
  }

  std::wstring name_ = std::wstring(kMaxValueName, L'\0');
  std::vector<BYTE> data_;
  size_t bytes_left_ = kMaxRegistryCopyBytes;
  size_t entries_left_ = kMaxRegistryCopyEntries;
};

bool WriteKey(HKEY handle, const RegistryKeyCopy& copy) {
  bool all = true;
  for (const auto& [name, value] : copy.values) {
    all &= ::RegSetValueExW(handle, name.c_str(), 0, value.type, value.data.data(),
                            static_cast<DWORD>(value.data.size())) == ERROR_SUCCESS;
  }
  for (const auto& [name, sub] : copy.subkeys) {
    base::ScopedRegKey child;
    if (::RegCreateKeyExW(handle, name.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, child.put(), nullptr) !=
        ERROR_SUCCESS) {
      // A subkey that cannot be created is skipped with its whole subtree, but the rest is still
      // written.
      all = false;
      continue;
    }
    all &= WriteKey(child.get(), sub);
  }
  return all;
}

}  // namespace

std::optional<RegistryKeyCopy> ReadRegistryTree(HKEY root, const std::wstring& key, RegistryTreeRead* outcome) {
  RegistryTreeRead ignored;
  // Writes go to a local when the caller passes no outcome.
  RegistryTreeRead& result = outcome ? *outcome : ignored;
  base::ScopedRegKey handle;
  const LSTATUS opened = ::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, handle.put());
  if (opened != ERROR_SUCCESS) {
    result = opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND ? RegistryTreeRead::kAbsent
                                                                              : RegistryTreeRead::kNotWhole;
    return std::nullopt;
  }
  RegistryKeyCopy copy;
  if (!TreeReader().Read(handle.get(), copy, 0)) {
    result = RegistryTreeRead::kNotWhole;
    return std::nullopt;
  }
  result = RegistryTreeRead::kWhole;
  return copy;
}

bool WriteRegistryTree(HKEY root, const std::wstring& key, const RegistryKeyCopy& copy) {
  base::ScopedRegKey handle;
  if (::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, handle.put(), nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  return WriteKey(handle.get(), copy);
}

#include "base/registry_snapshot.h"

#include "base/scoped_handle.h"

namespace {

// Registry names are at most 16,383 characters; key names at most 255.
constexpr DWORD kMaxValueName = 16384;
constexpr DWORD kMaxKeyName = 256;

bool ReadKey(HKEY handle, RegistryKeyCopy& copy) {
  DWORD value_count = 0, max_data = 0;
  if (::RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &value_count, nullptr,
                         &max_data, nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  std::wstring name(kMaxValueName, L'\0');
  for (DWORD i = 0; i < value_count; ++i) {
    DWORD name_length = kMaxValueName;
    DWORD type = REG_NONE;
    DWORD size = max_data;
    std::vector<BYTE> data(max_data + 2);
    const LSTATUS status = ::RegEnumValueW(handle, i, name.data(), &name_length, nullptr, &type, data.data(), &size);
    if (status != ERROR_SUCCESS) return false;  // changed under us: not a whole copy
    data.resize(size);
    copy.values[std::wstring(name.data(), name_length)] = RegistryKeyCopy::Value{type, std::move(data)};
  }
  for (DWORD i = 0;; ++i) {
    wchar_t sub[kMaxKeyName] = {};
    DWORD length = kMaxKeyName;
    const LSTATUS status = ::RegEnumKeyExW(handle, i, sub, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return false;
    base::ScopedRegKey child;
    if (::RegOpenKeyExW(handle, sub, 0, KEY_READ, child.put()) != ERROR_SUCCESS) return false;
    if (!ReadKey(child.get(), copy.subkeys[std::wstring(sub, length)])) return false;
  }
  return true;
}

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
      all = false;
      continue;
    }
    all &= WriteKey(child.get(), sub);
  }
  return all;
}

}  // namespace

std::optional<RegistryKeyCopy> ReadRegistryTree(HKEY root, const std::wstring& key) {
  base::ScopedRegKey handle;
  if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, handle.put()) != ERROR_SUCCESS) return std::nullopt;
  RegistryKeyCopy copy;
  if (!ReadKey(handle.get(), copy)) return std::nullopt;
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

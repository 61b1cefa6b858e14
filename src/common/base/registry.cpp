/*
 * Reads and writes single registry values and deletes values and key trees, each call opening its
 * own scoped key handle that closes on return. Reads use the 64-bit view and give the caller's
 * default on any failure or wrong type; writes open the key, creating it when missing.
 */
#include "base/registry.h"

#include "base/scoped_handle.h"

namespace {

// Reads go to the 64-bit view whatever the build's bitness; the write and delete-tree paths open
// keys without this flag.
constexpr REGSAM kReadAccess = KEY_READ | KEY_WOW64_64KEY;

using KeyHandle = base::ScopedRegKey;

// Tries a plain write open, then a create (which also opens an existing key), then the write open
// once more; the last status is the one returned.
LSTATUS OpenForWrite(HKEY root, const std::wstring& key, KeyHandle& handle) {
  LSTATUS status = ::RegOpenKeyExW(root, key.c_str(), 0, KEY_WRITE, handle.put());
  if (status == ERROR_SUCCESS) return status;
  status = ::RegCreateKeyExW(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                             nullptr, handle.put(), nullptr);
  if (status == ERROR_SUCCESS) return status;
  return ::RegOpenKeyExW(root, key.c_str(), 0, KEY_WRITE, handle.put());
}

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

}  // namespace

std::wstring RegGetString(HKEY root, const std::wstring& key, const std::wstring& name,
                          const std::wstring& default_value) {
  KeyHandle handle;
  if (::RegOpenKeyExW(root, key.c_str(), 0, kReadAccess, handle.put()) != ERROR_SUCCESS) return default_value;

  DWORD type = 0;
  DWORD size = 0;
  // The first query only sizes the value: a failed query, a wrong type, fewer bytes than one
  // character, or more than kMaxRegStringBytes all give the default.
  if (::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      !IsText(type) || size < sizeof(wchar_t) || size > kMaxRegStringBytes) {
    return default_value;
  }
  std::wstring buffer(size / sizeof(wchar_t), L'\0');
  // The value may have grown since the sizing query; a larger one now fails with ERROR_MORE_DATA
  // and gives the default.
  DWORD got = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &got) != ERROR_SUCCESS ||
      !IsText(type)) {
    return default_value;
  }
  // Reached only if the value shrank to nothing between the two queries; it then reads as empty
  // text.
  if (got == 0) return std::wstring();
  if (got % sizeof(wchar_t) != 0) return default_value;
  const size_t units = got / sizeof(wchar_t);
  // Unterminated data is not trusted as text.
  if (buffer[units - 1] != L'\0') return default_value;
  buffer.resize(units);
  // Building from c_str stops at the first embedded NUL: stored "a\0b\0" reads as "a".
  return std::wstring(buffer.c_str());
}

uint64_t RegGetQword(HKEY root, const std::wstring& key, const std::wstring& name, uint64_t default_value) {
  KeyHandle handle;
  if (::RegOpenKeyExW(root, key.c_str(), 0, kReadAccess, handle.put()) != ERROR_SUCCESS) return default_value;
  uint64_t value = 0;
  DWORD type = 0;
  DWORD size = sizeof(value);
  if (::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_QWORD) {
    return default_value;
  }
  return value;
}

bool RegSetString(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& value) {
  KeyHandle handle;
  if (OpenForWrite(root, key, handle) != ERROR_SUCCESS) return false;
  // With both name and value empty, only the key is made or opened; no empty default value is
  // written.
  if (name.empty() && value.empty()) return true;
  const std::wstring text(value.c_str());
  // The byte count includes the terminator: "ab" gives (2 + 1) * 2 = 6 bytes.
  const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  return ::RegSetValueExW(handle.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          bytes) == ERROR_SUCCESS;
}

bool RegSetQword(HKEY root, const std::wstring& key, const std::wstring& name, uint64_t value) {
  KeyHandle handle;
  if (OpenForWrite(root, key, handle) != ERROR_SUCCESS) return false;
  return ::RegSetValueExW(handle.get(), name.c_str(), 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof(value)) == ERROR_SUCCESS;
}

bool RegHasQword(const std::wstring& key, const std::wstring& name) {
  KeyHandle handle;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, kReadAccess, handle.put()) != ERROR_SUCCESS) {
    return false;
  }
  uint64_t value = 0;
  DWORD type = 0;
  DWORD size = sizeof(value);
  return ::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                            &size) == ERROR_SUCCESS &&
         type == REG_QWORD;
}

bool RegDeleteValues(const std::wstring& key, const std::vector<std::wstring>& names) {
  KeyHandle handle;
  const LSTATUS status =
      ::RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, handle.put());
  // A missing key already has none of the values.
  if (status == ERROR_FILE_NOT_FOUND) return true;
  if (status != ERROR_SUCCESS) return false;
  bool all_gone = true;
  for (const auto& name : names) {
    const LSTATUS deleted = ::RegDeleteValueW(handle.get(), name.c_str());
    // Every name is tried even after one fails; a value already absent counts as deleted.
    if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) all_gone = false;
  }
  return all_gone;
}

bool RegDeleteTreeRecursive(HKEY root, const std::wstring& key) {
  if (key.empty()) return false;
  // A key without subkeys goes in this one call; only otherwise are its subkeys enumerated and
  // removed first.
  if (::RegDeleteKeyW(root, key.c_str()) == ERROR_SUCCESS) return true;

  KeyHandle handle;
  const LSTATUS status = ::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, handle.put());
  if (status == ERROR_FILE_NOT_FOUND) return true;
  if (status != ERROR_SUCCESS) return false;

  const std::wstring prefix = key.back() == L'\\' ? key : key + L"\\";
  for (;;) {
    wchar_t name[261] = {};
    DWORD length = 261;
    // Always index 0: each deleted subkey shifts the rest down, so the loop ends when none is left
    // or the enumeration fails.
    if (::RegEnumKeyExW(handle.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // Stop on a subkey that will not go, or the loop would find it again forever.
    if (!RegDeleteTreeRecursive(root, prefix + name)) break;
  }
  handle.reset();
  return ::RegDeleteKeyW(root, key.c_str()) == ERROR_SUCCESS;
}

/*
 * Maps a component's name to its archive path and to its unpack folder, and tells the product's
 * own component folder apart from one the user named. Every path builder returns empty when the
 * name fails the byte-level check or, once converted, is no longer a single path component.
 */
#include "impl/component_paths.h"

#include <windows.h>

#include "data/component_name.h"

std::wstring ComponentNameAsPath(const std::string& name) {
  if (!data::IsSafeComponentName(name)) return {};
  // The first call only measures the converted length; the second call writes into a buffer of
  // that size.
  const int length = ::MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), wide.data(), length);
  // The check above was made on the bytes; the converted name must still be one component.
  if (wide.find_first_of(L"\\/:") != std::wstring::npos) return {};
  return wide;
}

std::wstring ComponentArchiveName(const data::Component& component) {
  const std::wstring name = ComponentNameAsPath(component.name);
  return name.empty() ? std::wstring() : name + L".7z";
}

std::wstring ComponentArchivePath(const std::wstring& component_dir, const data::Component& component) {
  const std::wstring name = ComponentArchiveName(component);
  return name.empty() ? std::wstring() : component_dir + L"\\" + name;
}

bool IsProductComponentFolder(const std::wstring& data_dir, const std::wstring& component_dir) {
  const std::wstring own = data_dir + L"\\Component";
  // Compares ordinally and ignores case, with no locale rules, so "D:\data\component" matches
  // "D:\Data\Component".
  return ::CompareStringOrdinal(own.c_str(), -1, component_dir.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::wstring ComponentUnpackDir(const std::wstring& data_dir, const data::Component& component) {
  const std::wstring name = ComponentNameAsPath(component.name);
  return name.empty() ? std::wstring() : data_dir + L"\\Component\\" + name;
}

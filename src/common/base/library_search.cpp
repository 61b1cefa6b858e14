#include "base/library_search.h"

#include <cstring>

namespace base {

DWORD LimitLibrarySearchToSystem32() {
  // Found at run time: a static import would keep the program from starting at all on a
  // Windows 7 that lacks it. kernel32 is always loaded, so nothing is searched for here.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  const auto set_default = kernel32 ? reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
                                          ::GetProcAddress(kernel32, "SetDefaultDllDirectories")))
                                    : nullptr;
  if (!set_default) return ERROR_PROC_NOT_FOUND;
  return set_default(LOAD_LIBRARY_SEARCH_SYSTEM32) ? ERROR_SUCCESS : ::GetLastError();
}

HMODULE LoadSystemLibrary(const char* name) {
  const size_t length = name ? std::strlen(name) : 0;
  bool ascii = true;
  for (size_t i = 0; i < length; ++i) ascii = ascii && static_cast<unsigned char>(name[i]) < 0x80;
  if (length == 0 || !ascii || std::strpbrk(name, "\\/:") || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0) {
    ::SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Only kernel32 and no allocation: this may run before the C++ runtime's objects exist
  // (a library first called from a static initialiser).
  wchar_t path[MAX_PATH] = {};
  const UINT folder = ::GetSystemDirectoryW(path, MAX_PATH);
  if (folder == 0 || folder >= MAX_PATH) return nullptr;
  if (folder + 1 + length >= MAX_PATH) {
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  size_t at = folder;
  path[at++] = L'\\';
  for (size_t i = 0; i < length; ++i) path[at++] = static_cast<wchar_t>(name[i]);
  path[at] = L'\0';
  // The library's own imports are looked for in its folder (System32) first.
  return ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace base

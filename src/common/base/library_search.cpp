#include "base/library_search.h"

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

}  // namespace base

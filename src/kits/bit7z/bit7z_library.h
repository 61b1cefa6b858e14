#pragma once
// The archive library, loaded from one full path. The file stays open with write and delete
// sharing denied for as long as the library is loaded, so nobody can replace it while it is
// in use, and a path that is relative or ends in a link is refused.

#include <windows.h>

#include <string>

#include "base/scoped_handle.h"

namespace bit7z {

class Bit7zLibrary {
 public:
  // Throws BitException when the path is not absolute, names a link, or the library cannot be
  // loaded or lacks its object factory.
  explicit Bit7zLibrary(const std::wstring& dll_path);
  Bit7zLibrary(const Bit7zLibrary&) = delete;
  Bit7zLibrary& operator=(const Bit7zLibrary&) = delete;

  // The library's CreateObject: an object of class `clsid` with interface `iid`.
  HRESULT createObject(const GUID& clsid, const GUID& iid, void** out) const;
  const std::wstring& path() const noexcept { return path_; }

 private:
  using CreateObjectFunc = HRESULT(WINAPI*)(const GUID* clsid, const GUID* iid, void** out);

  std::wstring path_;
  base::ScopedHandle file_;    // declared before the module: closed only after it is freed
  base::ScopedModule module_;
  CreateObjectFunc create_object_ = nullptr;
};

}  // namespace bit7z

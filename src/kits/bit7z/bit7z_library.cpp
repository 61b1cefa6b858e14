#include "bit7z/bit7z_library.h"

#include <filesystem>

#include "bit7z/bit_exception.h"
#include "bit7z/detail/archive.h"

namespace bit7z {

Bit7zLibrary::Bit7zLibrary(const std::wstring& dll_path) : path_(dll_path) {
  // A bare or relative name would be looked up along the search path.
  if (!std::filesystem::path(dll_path).is_absolute()) {
    detail::Throw("the archive library must be named by its full path: " + detail::ToUtf8(dll_path), E_INVALIDARG);
  }
  // Read sharing only: while this handle is open nobody can write, rename or delete the file,
  // so the file checked here is the one the loader maps.
  file_.reset(::CreateFileW(dll_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file_) detail::Throw("cannot open the archive library " + detail::ToUtf8(dll_path), detail::LastErrorResult());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file_.get(), &info)) {
    detail::Throw("cannot inspect the archive library " + detail::ToUtf8(dll_path), detail::LastErrorResult());
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    detail::Throw("the archive library path is a link or a folder: " + detail::ToUtf8(dll_path),
                  HRESULT_FROM_WIN32(ERROR_CANT_ACCESS_FILE));
  }
  // Its own imports come from System32 only: the library needs no other library of its
  // folder, and whatever else lies there must not be mapped.
  module_.reset(::LoadLibraryExW(dll_path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module_) detail::Throw("cannot load the archive library " + detail::ToUtf8(dll_path), detail::LastErrorResult());
  create_object_ = reinterpret_cast<CreateObjectFunc>(reinterpret_cast<void*>(::GetProcAddress(module_.get(), "CreateObject")));
  if (!create_object_) {
    detail::Throw("the archive library has no CreateObject: " + detail::ToUtf8(dll_path), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  }
}

HRESULT Bit7zLibrary::createObject(const GUID& clsid, const GUID& iid, void** out) const {
  return create_object_(&clsid, &iid, out);
}

}  // namespace bit7z

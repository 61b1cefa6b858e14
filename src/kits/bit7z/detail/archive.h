#pragma once
// Opening an archive through the library, item properties, and the small helpers the
// extractor, compressor and reader share.

#include <cstdint>
#include <optional>
#include <string>

#include "base/scoped_handle.h"
#include "bit7z/bit7z_library.h"
#include "bit7z/bit_format.h"
#include "bit7z/detail/sevenzip.h"

namespace bit7z::detail {

class PropVariant {
 public:
  PropVariant() { ::PropVariantInit(&value_); }
  ~PropVariant() { ::PropVariantClear(&value_); }
  PropVariant(const PropVariant&) = delete;
  PropVariant& operator=(const PropVariant&) = delete;
  PROPVARIANT* operator&() { return &value_; }
  const PROPVARIANT& get() const { return value_; }

 private:
  PROPVARIANT value_;
};

std::string ToUtf8(const std::wstring& text);
// The calling thread's last error as an HRESULT (E_FAIL when none is set).
HRESULT LastErrorResult();
[[noreturn]] void Throw(const std::string& message, HRESULT code);

// A readable handle; `share` is the sharing left to others.
base::ScopedHandle OpenForRead(const std::wstring& path, DWORD share);

// An answer to the library's password questions; remembers that one was asked for.
struct PasswordSource {
  std::wstring password;
  bool asked_without_password = false;
  HRESULT Answer(BSTR* out);
};

// Opens `path` as an archive of `format`; throws BitException on failure.
base::ComPtr<IInArchive> OpenArchive(const Bit7zLibrary& lib, const BitInFormat& format, const std::wstring& path,
                                     PasswordSource* password);
// The same over `file`, a readable handle the caller keeps (the archive reads through a
// duplicate of it); `name` only names it in messages.
base::ComPtr<IInArchive> OpenArchive(const Bit7zLibrary& lib, const BitInFormat& format, HANDLE file,
                                     const std::wstring& name, PasswordSource* password);

std::wstring ItemString(IInArchive* archive, UInt32 index, PROPID id);
bool ItemBool(IInArchive* archive, UInt32 index, PROPID id);
std::optional<uint64_t> ItemNumber(IInArchive* archive, UInt32 index, PROPID id);
std::optional<FILETIME> ItemTime(IInArchive* archive, UInt32 index, PROPID id);

}  // namespace bit7z::detail

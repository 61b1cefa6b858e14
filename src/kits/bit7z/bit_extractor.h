#pragma once
// Unpacks a whole archive into a folder. Every entry name is checked before anything is
// written: absolute and drive-qualified names, "..", alternate streams and device names are
// refused, and no file or folder is created through a link or junction below the target.

#include <windows.h>

#include <string>

#include "base/seam.h"

#include "bit7z/bit7z_library.h"
#include "bit7z/bit_format.h"

namespace bit7z {

class BitExtractor {
 public:
  BitExtractor(const Bit7zLibrary& lib, const BitInFormat& format) : lib_(lib), format_(format) {}

  void setPassword(const std::wstring& password) { password_ = password; }

  // Creates the target folder as needed. Throws BitException on any failure; files of entries
  // that failed their check of data are removed again.
  void extract(const std::wstring& in_archive, const std::wstring& out_dir) const;

 private:
  const Bit7zLibrary& lib_;
  BitInFormat format_;
  std::wstring password_;
};

namespace detail {
// How the extractor learns whether a path below the target is a folder, a file or a link.
// Replaceable because not every system the tests run on can make links.
using FileAttributesQuery = DWORD(WINAPI*)(LPCWSTR path);
extern base::Seam<FileAttributesQuery> g_file_attributes;
}  // namespace detail

}  // namespace bit7z

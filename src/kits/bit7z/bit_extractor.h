#pragma once
// Unpacks a whole archive into a folder. Every entry name is checked before anything is
// written: absolute and drive-qualified names, "..", alternate streams and device names are
// refused, and no file or folder is created through a link or junction below the target.

#include <windows.h>

#include <map>
#include <string>

#include "base/scoped_handle.h"

#include "bit7z/bit7z_library.h"
#include "bit7z/bit_format.h"

namespace bit7z {

class BitExtractor {
 public:
  BitExtractor(const Bit7zLibrary& lib, const BitInFormat& format) : lib_(lib), format_(format) {}

  void setPassword(const std::wstring& password) { password_ = password; }

  // Files that stay open once written, keyed by their path in the archive ("dir\\name.exe",
  // letter case ignored). Each written one comes back as a read handle that shares reading
  // only: nobody can change, rename or delete the file while the caller holds it.
  using HeldFiles = std::map<std::wstring, base::ScopedHandle>;

  // Creates the target folder as needed. Throws BitException on any failure; files of entries
  // that failed their check of data are removed again. With `held`, the files it names are
  // kept open as above (an entry the archive lacks keeps an empty handle).
  void extract(const std::wstring& in_archive, const std::wstring& out_dir, HeldFiles* held = nullptr) const;

  // The same from an archive the caller holds open for reading: it is never opened again by
  // name, so what the caller checked on the handle is what is unpacked, wherever the caller's
  // reads left the file position (which this moves). `archive_name` only names it in messages.
  void extract(HANDLE in_archive, const std::wstring& archive_name, const std::wstring& out_dir,
               HeldFiles* held = nullptr) const;

 private:
  const Bit7zLibrary& lib_;
  BitInFormat format_;
  std::wstring password_;
};

}  // namespace bit7z

#pragma once
// Packs files (and folders, with everything below them) into a new archive. Each file is
// stored under its own name, each folder under its name with its contents below it.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bit7z/bit7z_library.h"
#include "bit7z/bit_format.h"

namespace bit7z {

class BitCompressor {
 public:
  BitCompressor(const Bit7zLibrary& lib, const BitInOutFormat& format) : lib_(lib), format_(format) {}

  // 0 (store) to 9 (ultra); 5 unless set.
  void setCompressionLevel(uint32_t level) { level_ = level; }

  // Replaces `out_archive` (a link there is removed, never written through). Files are read
  // with every kind of sharing allowed, so logs that are still being written can be packed;
  // a file that is a link is refused. Throws BitException; a failed archive is removed.
  void compressFiles(const std::vector<std::wstring>& in_files, const std::wstring& out_archive) const;

  // A file the caller has open (for reading), stored under `name` (one name, no folder).
  struct HeldFile {
    std::wstring name;
    HANDLE file = nullptr;  // not owned: open for the whole call
  };
  // Packs files the caller holds into the archive the caller holds (open for reading and
  // writing, empty), so that no name of either is looked up again here: the caller decides how
  // each was opened. Each file is read from its start, whatever its handle's position; one that
  // is a folder or a link is refused. Throws BitException; on failure what was written to
  // `out_archive` stays for the caller to remove.
  void compressHeldFiles(const std::vector<HeldFile>& in_files, HANDLE out_archive) const;

 private:
  const Bit7zLibrary& lib_;
  BitInOutFormat format_;
  uint32_t level_ = 5;
};

}  // namespace bit7z

/*
 * Writes the archive library from the installer's own resource into the resources temp folder and
 * loads that copy. It then packs each staged file, under its name, from its open handle into the
 * archive handle in 7z format.
 */
#include "tool/diagnosis_packer.h"

#include <filesystem>

#include "base/scoped_handle.h"
#include "bit7z/bit7z.h"
#include "impl/unzip_tool.h"
#include "product/folders.h"

bool PackDiagnosisFiles(const std::vector<diagnosis::StagedFile>& files, HANDLE archive) {
  const std::wstring library = (std::filesystem::path(TempSubDirPath(kTempInstallResources)) / L"7za.dll").wstring();
  ReleasedLibrary released;
  if (ReleaseArchiveLibrary(::GetModuleHandleW(nullptr), library, &released) != ERROR_SUCCESS) return false;
  bool packed = false;
  try {
    bit7z::Bit7zLibrary loaded(released.path);
    bit7z::BitCompressor compressor(loaded, bit7z::BitFormat::SevenZip);
    std::vector<bit7z::BitCompressor::HeldFile> held;
    held.reserve(files.size());
    for (const diagnosis::StagedFile& file : files) held.push_back({file.name, file.file});
    compressor.compressHeldFiles(held, archive);
    packed = true;
  } catch (const bit7z::BitException&) {
  }
  // Reached after success and after a caught library error alike; other exceptions pass by it.
  DiscardArchiveLibrary(&released);
  return packed;
}

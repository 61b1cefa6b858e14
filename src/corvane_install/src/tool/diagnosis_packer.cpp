#include "tool/diagnosis_packer.h"

#include <filesystem>

#include "base/scoped_handle.h"
#include "bit7z/bit7z.h"
#include "impl/unzip_tool.h"
#include "product/folders.h"

bool PackDiagnosisFiles(const std::vector<std::wstring>& files, const std::wstring& archive) {
  const std::wstring library = (std::filesystem::path(GetTempSubDir(kTempInstallResources)) / L"7za.dll").wstring();
  base::ScopedHandle held;
  if (ReleaseArchiveLibrary(::GetModuleHandleW(nullptr), library, &held) != ERROR_SUCCESS) return false;
  try {
    bit7z::Bit7zLibrary loaded(library);
    bit7z::BitCompressor compressor(loaded, bit7z::BitFormat::SevenZip);
    compressor.compressFiles(files, archive);
    return true;
  } catch (const bit7z::BitException&) {
    return false;
  }
}

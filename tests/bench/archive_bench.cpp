// Extracts one archive through the archive layer and prints the best of three wall times.
// Usage (under wine): archive_bench.exe <7za.dll> <archive.7z> <output folder>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bit7z/bit7z.h"

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc != 4) {
    std::fprintf(stderr, "usage: archive_bench <7za.dll> <archive> <folder>\n");
    return 2;
  }
  try {
    bit7z::Bit7zLibrary lib(argv[1]);
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      std::error_code ec;
      std::filesystem::remove_all(argv[3], ec);
      const auto start = std::chrono::steady_clock::now();
      bit7z::BitExtractor(lib, bit7z::BitFormat::SevenZip).extract(argv[2], argv[3]);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (seconds < best) best = seconds;
    }
    std::printf("OWN %.3f\n", best);
  } catch (const bit7z::BitException& e) {
    std::fprintf(stderr, "failed: %s (0x%08lx)\n", e.what(), static_cast<unsigned long>(e.hresultCode()));
    return 1;
  }
  return 0;
}

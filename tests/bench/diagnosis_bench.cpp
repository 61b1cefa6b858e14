// Collects and packs a log tree as the diagnosis does: prints the time and this process's peak
// working set. Usage: diagnosis_bench <7za.dll> <log tree> <pack path>
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bit7z/bit7z.h"
#include "portable/feedback/diagnosis.h"

int wmain(int argc, wchar_t** argv) {
  // Exit code 2 marks a wrong argument count, apart from the 1 of a failed collection.
  if (argc != 4) return 2;
  const std::wstring library = argv[1], tree = argv[2], pack = argv[3];
  // Only engine_dir points at the given tree; the other folders keep their defaults. The returned
  // object is held in a local for the rest of main.
  auto sources = diagnosis::g_source_folders.Override([&] {
    diagnosis::SourceFolders folders;
    folders.engine_dir = tree;  // version folders with their logs
    return folders;
  });
  // Replaces the event-log export with a lambda that ignores all three arguments and returns the
  // fixed 120.
  auto events = diagnosis::g_event_log_export.Override(
      [](const std::wstring&, const std::wstring&, const std::wstring&) -> uint32_t { return 120; });
  const auto start = std::chrono::steady_clock::now();
  // The packer callback loads the 7z library on each call and packs the staged files into the
  // output handle. Any BitException becomes false rather than escaping the collection.
  const bool ok = diagnosis::CollectDiagnosis(pack, {}, [&](const std::vector<diagnosis::StagedFile>& files, HANDLE out) {
    try {
      bit7z::Bit7zLibrary lib(library);
      std::vector<bit7z::BitCompressor::HeldFile> held;
      for (const diagnosis::StagedFile& file : files) held.push_back({file.name, file.file});
      bit7z::BitCompressor(lib, bit7z::BitFormat::SevenZip).compressHeldFiles(held, out);
      return true;
    } catch (const bit7z::BitException&) {
      return false;
    }
  });
  // The time covers collection and packing together.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Only the size member is set; the rest of the structure starts zeroed.
  PROCESS_MEMORY_COUNTERS counters{sizeof(counters)};
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
  // Bytes are divided by 1048576 to give MiB, so 52428800 prints 50.0.
  std::printf("RESULT ok=%d seconds=%.2f peak_working_set_mib=%.1f\n", ok ? 1 : 0, seconds,
              counters.PeakWorkingSetSize / 1048576.0);
  return ok ? 0 : 1;
}

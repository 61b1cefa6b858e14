// What the elevated folder rule costs: each query a judged level makes, on a held folder, and
// whole chains judged from the drive's root, in microseconds per call (median of rounds).
// Usage: trust_bench.exe [folder]   (default: the Windows directory's system32\drivers\etc)
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/admin_folder.h"
#include "base/entry_guard.h"
#include "base/folder_trust.h"
#include "base/no_follow_tree.h"
#include "base/scoped_handle.h"

namespace {

// Returns microseconds from the performance counter, so only differences between two calls carry
// meaning.
double Now() {
  // The static lambda reads the counter frequency once, on the first call, and every later call
  // reuses it.
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  // Ticks are scaled to microseconds: with a frequency of 10,000,000 per second, a count of
  // 25,000,000 gives 2,500,000 us.
  return static_cast<double>(counter.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

// Median over rounds of the mean per call within a round.
void Time(const char* what, int calls, const std::function<bool()>& call) {
  std::vector<double> rounds;
  // Seven rounds; after sorting, the middle one (index 3) is printed, so one slow round does not
  // move the result.
  for (int round = 0; round < 7; ++round) {
    const double start = Now();
    for (int i = 0; i < calls; ++i) {
      // The first failing call ends this measure: its error is printed and no timing line appears.
      if (!call()) {
        std::printf("%-44s failed (%lu)\n", what, ::GetLastError());
        return;
      }
    }
    // The mean per call in this round: 200 calls over 3,000 us gives 15 us.
    rounds.push_back((Now() - start) / calls);
  }
  std::sort(rounds.begin(), rounds.end());
  std::printf("%-44s %9.1f us\n", what, rounds[rounds.size() / 2]);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring folder;
  if (argc > 1) {
    folder = argv[1];
  } else {
    wchar_t windows[MAX_PATH] = {};
    ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    folder = std::wstring(windows) + L"\\system32\\drivers\\etc";
  }
  // The level count is printed so the chain timing below can be read against how many levels it
  // judges.
  const size_t levels = base::FolderLevels(folder).size();
  std::printf("folder: %ls (%zu levels), elevated: %d\n", folder.c_str(), levels,
              base::g_folder_security.Get().elevated() ? 1 : 0);
  DWORD attributes = 0;
  // Opened once and kept: the per-handle timings below reuse it, and the attributes it reports
  // feed the single-level judgement.
  base::ScopedHandle held = base::OpenNoFollow(folder, FILE_READ_ATTRIBUTES | READ_CONTROL, 7, &attributes);
  if (!held) {
    std::printf("not opened: %lu\n", ::GetLastError());
    return 1;
  }
  HANDLE h = held.get();
  Time("open without following, close", 200, [&] {
    DWORD a = 0;
    // The returned handle is a temporary that closes at the end of this statement, so each call
    // pays for both open and close.
    return static_cast<bool>(base::OpenNoFollow(folder, FILE_READ_ATTRIBUTES | READ_CONTROL, 7, &a));
  });
  Time("GetFileInformationByHandle (whole record)", 200, [&] {
    BY_HANDLE_FILE_INFORMATION info;
    return ::GetFileInformationByHandle(h, &info) != 0;
  });
  Time("FileBasicInfo", 200, [&] {
    FILE_BASIC_INFO info;
    return ::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof(info)) != 0;
  });
  Time("FileStandardInfo", 200, [&] {
    FILE_STANDARD_INFO info;
    return ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof(info)) != 0;
  });
  Time("FileAttributeTagInfo", 200, [&] {
    FILE_ATTRIBUTE_TAG_INFO info;
    return ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof(info)) != 0;
  });
  Time("FileIdInfo", 200, [&] {
    struct {
      ULONGLONG serial;
      BYTE id[16];
    } info;
    return ::GetFileInformationByHandleEx(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(18), &info, sizeof(info)) != 0;
  });
  Time("GetFinalPathNameByHandleW (NT volume name)", 200, [&] {
    wchar_t name[MAX_PATH * 2];
    // The buffer size is given in characters: 520 here.
    return ::GetFinalPathNameByHandleW(h, name, MAX_PATH * 2, FILE_NAME_OPENED | VOLUME_NAME_NT) != 0;
  });
  // Counts as success only for a folder that is not a link, so a linked folder stops this measure.
  Time("entry facts (link, folder)", 200, [&] { return !base::IsLinkOrUnknown(h) && base::IsFolderEntry(h); });
  Time("owner", 200, [&] {
    std::wstring owner;
    return base::ReadOwnerSid(h, &owner) == ERROR_SUCCESS;
  });
  // Fetched once, so the timed calls measure only the volume queries and not the lookup of ops.
  const base::FolderSecurityOps ops = base::g_folder_security.Get();
  Time("volume flags", 200, [&] {
    DWORD flags = 0;
    return ops.volume_flags(folder, h, &flags) == ERROR_SUCCESS;
  });
  Time("volume key", 200, [&] {
    base::VolumeKey key;
    return ops.volume_key(folder, h, &key) == ERROR_SUCCESS;
  });
  Time("one level judged (kept facts)", 200, [&] {
    // Uses the held handle and the attributes from the open, so no reopen is timed.
    return base::JudgeOpenLevel(folder, h, attributes, base::FolderUse::kContents, false).ok();
  });
  // Only 50 calls, since each one judges every level from the root.
  Time("chain judged from the root", 50, [&] {
    return base::JudgeFolderChain(folder, base::FolderUse::kContents).ok();
  });
  return 0;
}

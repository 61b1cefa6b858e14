// Stand-in that installs the installer's crash filter, sends reports to a file and crashes as
// asked: "null" (write through a null pointer), "sysdll" (a fault inside a system library),
// "overflow" (stack overflow), "twice" (two threads crash at once).
// usage: crash_stub.exe <mode> <report file>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "boot/crash_handler.h"
#include "report/reporter.h"

namespace {

volatile int* volatile g_null = nullptr;
const char* volatile g_null_text = nullptr;

void WriteNull() { *g_null = 1; }

volatile bool g_forever = true;

__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (!g_forever) return pad[0];
  return Recurse(depth + 1) + pad[0];
}

void FaultInSystemLibrary() {
  using StrLen = size_t(__cdecl*)(const char*);
  FARPROC proc = ::GetProcAddress(::LoadLibraryW(L"msvcrt.dll"), "strlen");
  auto length = reinterpret_cast<StrLen>(reinterpret_cast<void*>(proc));
  length(g_null_text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string file = argv[2];
  static std::mutex mutex;
  auto sink = corvane_report::Reporter::Instance().OverrideSink(
      [file](const std::string& event, const corvane_report::ReportParams& params, int) {
        std::lock_guard lock(mutex);
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << nlohmann::json{{"event", event}, {"params", params}}.dump() << "\n";
      });
  // The filter's wait ends as soon as both reports are written; a generous bound keeps a loaded
  // machine from ending the process before that.
  InstallCrashHandler("9.9.9.9", std::chrono::seconds(30));
  if (mode == "null") WriteNull();
  if (mode == "sysdll") FaultInSystemLibrary();
  if (mode == "overflow") return Recurse(0);
  if (mode == "twice") {
    std::thread other(WriteNull);
    WriteNull();
    other.join();
  }
  return 3;
}

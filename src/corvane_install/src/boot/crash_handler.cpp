#include "boot/crash_handler.h"

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "base/detached_thread.h"
#include "log/logger.h"
#include "report/reporter.h"

namespace {

constexpr int kMaxFrames = 8;

// Everything the crashed thread hands over; written before the worker is woken.
struct CrashFacts {
  DWORD code = 0;
  void* address = nullptr;
  void* frames[kMaxFrames] = {};
  USHORT frame_count = 0;
};

struct CrashState {
  std::string version;
  DWORD wait_ms = 2000;
  HANDLE crashed = nullptr;  // set by the filter
  HANDLE handled = nullptr;  // set by the worker
  CrashFacts facts;
  std::atomic<LONG> entered{0};
};

CrashState* g_state = nullptr;

std::string Pointer(const void* p) { return fmt::format("0x{:x}", reinterpret_cast<uintptr_t>(p)); }

void Report(const CrashState& state) {
  const CrashFacts& facts = state.facts;
  corvane_report::ReportParams params{{"code", std::to_string(facts.code)}, {"type", "0"}, {"installer_version", state.version}};
  corvane_report::Reporter::Instance().Report("installer_crash", params);
  LOG("Crash detected! Code: 0x{:X}, Address: {}", facts.code, Pointer(facts.address));
  const ModuleOfAddress module = GetModuleOfAddress(facts.address);
  LOG("Module: {} Base: {}", module.name, Pointer(module.base));
  params["type"] = "1";
  params["extra_code"] = fmt::format("{}|{}|{}", module.name, Pointer(module.base), Pointer(facts.address));
  LOG("frames {}", facts.frame_count);
  for (USHORT i = 0; i < facts.frame_count && i < kMaxFrames; ++i) {
    const ModuleOfAddress frame = GetModuleOfAddress(facts.frames[i]);
    LOG("[{}] {} {} {}", i, frame.name, Pointer(frame.base), Pointer(facts.frames[i]));
    const uintptr_t offset = reinterpret_cast<uintptr_t>(facts.frames[i]) - reinterpret_cast<uintptr_t>(frame.base);
    params["detail_code_" + std::to_string(i)] = fmt::format("{}|{}", frame.name, offset);
  }
  corvane_report::Reporter::Instance().Report("installer_crash", params);
}

void Worker(CrashState* state) {
  if (::WaitForSingleObject(state->crashed, INFINITE) != WAIT_OBJECT_0) return;
  const auto begun = std::chrono::steady_clock::now();
  Report(*state);
  // Queued in memory is not enough: the process ends next. Within the filter's wait the two
  // reports reach the telemetry queue on disk, which the next run sends.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  const auto budget = std::chrono::milliseconds(state->wait_ms) - spent;
  if (!corvane_report::FlushReporting(std::max(budget, std::chrono::milliseconds(0)))) {
    LOG("crash reports not stored in time");
  }
  ::SetEvent(state->handled);
}

}  // namespace

ModuleOfAddress GetModuleOfAddress(const void* address) {
  HMODULE module = nullptr;
  if (!address || !::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                        static_cast<LPCSTR>(address), &module)) {
    return {};
  }
  char path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameA(module, path, MAX_PATH);
  if (length == 0) return {};
  std::string name(path, length);
  const size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  MODULEINFO info{};
  void* base = ::GetModuleInformation(::GetCurrentProcess(), module, &info, sizeof(info)) ? info.lpBaseOfDll : nullptr;
  return {name, base};
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers) {
  CrashState* state = g_state;
  if (!state) return EXCEPTION_CONTINUE_SEARCH;
  // Only the first crash is reported. A second thread crashing meanwhile must not hand over to
  // the default handling at once: that ends the process under the first crash's reports. It
  // waits for them, as long as the first thread would.
  if (state->entered.exchange(1) != 0) {
    ::WaitForSingleObject(state->handled, state->wait_ms);
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (pointers && pointers->ExceptionRecord) {
    state->facts.code = pointers->ExceptionRecord->ExceptionCode;
    state->facts.address = pointers->ExceptionRecord->ExceptionAddress;
  }
  state->facts.frame_count = ::RtlCaptureStackBackTrace(0, kMaxFrames, state->facts.frames, nullptr);
  ::SetEvent(state->crashed);
  ::WaitForSingleObject(state->handled, state->wait_ms);
  return EXCEPTION_CONTINUE_SEARCH;
}

void InstallCrashHandler(const std::string& installer_version, std::chrono::milliseconds wait) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Lives to the end of the process: the filter may run during static destruction.
    auto* state = new CrashState;
    state->version = installer_version;
    state->wait_ms = static_cast<DWORD>(wait.count());
    state->crashed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state->handled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state->crashed || !state->handled) {
      LOG("crash handler events not created: {}", ::GetLastError());
      return;
    }
    if (const int error = base::StartDetached([state] { Worker(state); }); error != 0) {
      LOG("crash handler thread not started: error {}", error);
      return;
    }
    g_state = state;
    ::SetUnhandledExceptionFilter(&CrashFilter);
  });
}

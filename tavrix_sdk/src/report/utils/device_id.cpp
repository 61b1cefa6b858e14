/*
 * Produces one 16-byte device id per program file and shares it with every process started from
 * that file through a cell in a shared image section. The first process to move the cell from
 * empty to generating records its process id, generates the id and publishes it. Later processes
 * spin until the cell is ready, then copy the id out. ComputeDeviceId runs this once per process
 * and caches the hex text.
 */
#include "report/utils/device_id.h"

#include <cstring>
#include <mutex>

#include "base/scoped_handle.h"
#include "report/utils/mac_address.h"
#include "report/utils/seq_id_generator.h"

namespace VLMacID {
namespace {

// One image section shared by every process started from the same program file.
__attribute__((section(".VLGuid"), shared)) SharedIdCell g_cell = {};

// A creator id of 0 means the generating process has not yet recorded itself, so it counts as
// alive. An open that fails with ERROR_INVALID_PARAMETER counts as gone, any other failed open
// counts as alive, and an opened process is gone once its handle is signalled.
bool ProcessIsGone(LONG process_id) {
  if (process_id == 0) return false;
  const base::ScopedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(process_id)));
  if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

void Publish(SharedIdCell& cell, const std::function<void(uint8_t id[16])>& generate, uint8_t out[16]) {
  uint8_t id[16] = {};
  generate(id);
  // The id is stored before the state turns ready, so a process that sees kCellReady reads a
  // complete id.
  std::memcpy(const_cast<uint8_t*>(cell.id), id, 16);
  ::InterlockedExchange(&cell.state, kCellReady);
  std::memcpy(out, id, 16);
}

}  // namespace

SharedIdCell& SharedCell() { return g_cell; }

void ResolveSharedId(SharedIdCell& cell, const std::function<void(uint8_t id[16])>& generate,
                     std::chrono::milliseconds wait_limit, uint8_t out[16]) {
  const LONG self = static_cast<LONG>(::GetCurrentProcessId());
  // Only the one process whose compare-exchange finds kCellEmpty becomes the generator.
  if (::InterlockedCompareExchange(&cell.state, kCellGenerating, kCellEmpty) == kCellEmpty) {
    ::InterlockedExchange(&cell.creator_process, self);
    Publish(cell, generate, out);
    return;
  }
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(wait_limit.count());
  ULONGLONG next_check = 0;
  // Comparing with kCellGenerating and storing the same value is an atomic read; the loop ends
  // once the state changes to ready.
  while (::InterlockedCompareExchange(&cell.state, kCellGenerating, kCellGenerating) == kCellGenerating) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= next_check) {
      // next_check starts at 0, so the first pass checks the creator at once, then every 50 ms.
      next_check = now + 50;
      // A generating process that died would leave the cell busy for the program's whole
      // life: the first waiter to notice takes its place.
      const LONG creator = cell.creator_process;
      // The compare-exchange on creator_process lets only one waiter replace a given dead creator.
      if (ProcessIsGone(creator) && ::InterlockedCompareExchange(&cell.creator_process, self, creator) == creator) {
        Publish(cell, generate, out);
        return;
      }
    }
    // Past the deadline the id is generated for this process alone, and the cell stays in the
    // generating state.
    if (now >= deadline) {
      generate(out);
      return;
    }
    ::SwitchToThread();
  }
  std::memcpy(out, const_cast<const uint8_t*>(cell.id), 16);
}

// 16 bytes give 32 hex digits.
std::string FormatDeviceId(const uint8_t id[16]) { return LowerHex(id, 16); }

}  // namespace VLMacID

const std::string& ComputeDeviceId() {
  static std::string cache;
  static std::once_flag once;
  // call_once makes concurrent first callers wait for one resolution. Every later call returns the
  // cached text.
  std::call_once(once, [] {
    uint8_t id[16] = {};
    VLMacID::ResolveSharedId(
        VLMacID::SharedCell(),
        [](uint8_t out[16]) {
          VLMacID::CSeqIDGenerator generator;
          generator.Generate(out);
        },
        std::chrono::seconds(30), id);
    cache = VLMacID::FormatDeviceId(id);
  });
  return cache;
}

#pragma once
// The telemetry device id: 16 bytes shown as 32 lower-case hex digits, computed once by the
// first process of the program that asks and shared with the later ones.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace VLMacID {

// The layout of the cell shared by every process of the program file.
struct SharedIdCell {
  volatile LONG state;            // 0 no id yet, 255 a process is generating, 1 id ready
  volatile LONG creator_process;  // id of the generating process (first reserved word)
  uint8_t reserved[8];
  uint8_t id[16];
  uint8_t unused[480];
};
static_assert(sizeof(SharedIdCell) == 512);

inline constexpr LONG kCellEmpty = 0;
inline constexpr LONG kCellGenerating = 255;
inline constexpr LONG kCellReady = 1;

// The program's shared cell.
SharedIdCell& SharedCell();

// Takes the id from `cell`, generating it when this process is the first. A waiter whose
// generating process died takes over; after `wait_limit` it generates the id for itself.
void ResolveSharedId(SharedIdCell& cell, const std::function<void(uint8_t id[16])>& generate,
                     std::chrono::milliseconds wait_limit, uint8_t out[16]);

std::string FormatDeviceId(const uint8_t id[16]);

}  // namespace VLMacID

// The process's device id text; cheap after the first call. TavrixClient::TavrixDeviceId
// returns it.
const std::string& ComputeDeviceId();

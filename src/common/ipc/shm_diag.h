#pragma once
// Diagnostic lines of the shared-memory channel. Other processes' tools read these texts,
// so they stay printf-formatted and go to the C standard streams, not to the log file.

#include <functional>
#include <string>

namespace ipc {

enum class DiagStream { kStdout, kStderr };

// printf-style line to the given stream (flushed at once).
void ShmDiag(DiagStream stream, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));

// Faults found in bytes that another process wrote. Each kind is printed the first time only,
// so a broken or hostile peer cannot flood the streams; every occurrence is still counted.
enum class PeerFault : int {
  kBadChunkId = 0,
  kBadFreeList = 1,
  kSizeTooLarge = 2,
  kUndersizedSegment = 3,
  kDeadSpinWord = 4,         // a shared spin word stayed taken: its holder died holding it
  kReassemblyOverflow = 5,   // partial messages dropped to keep a channel's reassembly bytes capped
  kCount = 6,
};
void ReportPeerFault(PeerFault fault, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
unsigned long long PeerFaultCount(PeerFault fault);

// Test seam: receives every line instead of the standard streams while set; empty = streams.
using DiagSink = std::function<void(DiagStream, const std::string&)>;
void SetDiagSink(DiagSink sink);

}  // namespace ipc

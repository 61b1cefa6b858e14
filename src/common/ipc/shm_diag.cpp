/*
 * Formats printf-style diagnostic lines and delivers each one whole, either to a sink set by
 * SetDiagSink or to stdout or stderr with an immediate flush. Peer faults keep one atomic counter
 * per kind, and only the first occurrence of each kind is printed. One mutex guards both replacing
 * the sink and emitting a line, so a sink swap never races a line in flight.
 */
#include "ipc/shm_diag.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace ipc {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}
DiagSink& Sink() {
  static DiagSink sink;
  return sink;
}
std::atomic<unsigned long long> g_fault_counts[static_cast<int>(PeerFault::kCount)];

void Emit(DiagStream stream, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures the length and uses a copy, because vsnprintf consumes the
  // va_list and `args` is still needed for the real write.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) return;
  std::vector<char> text(static_cast<size_t>(length) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) {
    Sink()(stream, std::string(text.data(), static_cast<size_t>(length)));
    return;
  }
  FILE* out = stream == DiagStream::kStdout ? stdout : stderr;
  std::fputs(text.data(), out);
  std::fflush(out);
}

}  // namespace

void ShmDiag(DiagStream stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(stream, format, args);
  va_end(args);
}

void ReportPeerFault(PeerFault fault, const char* format, ...) {
  // fetch_add returns the count before this call, so only the caller that moves it from 0 prints;
  // a third occurrence sees 2 and is counted silently.
  if (g_fault_counts[static_cast<int>(fault)].fetch_add(1) != 0) return;
  va_list args;
  va_start(args, format);
  Emit(DiagStream::kStderr, format, args);
  va_end(args);
}

unsigned long long PeerFaultCount(PeerFault fault) { return g_fault_counts[static_cast<int>(fault)].load(); }

void SetDiagSink(DiagSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace ipc

// A stand-in for another process on a shared-memory channel: runs the steps of its command
// line in order (see README.md beside this file).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/object_security.h"
#include "base/system_helpers.h"
#include "endpoint_mode.h"
#include "ipc/message_limits.h"
#include "ipc/sent_chunks.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_ring.h"
#include "ipc/shm_sync.h"
#include "peer_pattern.h"

namespace {

// kDied is the exit code lock-and-die leaves behind, so a test can tell that exit from the others.
enum Exit { kOk = 0, kUsage = 1, kMissing = 2, kWaitTimeout = 3, kSendFailed = 4, kDied = 42 };

// Splits at every colon. "send:64:3" gives send, 64 and 3; "a::b" keeps an empty middle part; text
// with no colon gives one part.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

// A missing or empty part gives the fallback. In "send::5", for example, the size falls back to 1
// and the count is 5.
unsigned long Number(const std::vector<std::string>& parts, size_t index, unsigned long fallback) {
  return index < parts.size() && !parts[index].empty() ? std::strtoul(parts[index].c_str(), nullptr, 10) : fallback;
}

HANDLE Event(const std::string& name) {
  base::SharedObjectSecurity security(base::SharedObjectKind::kEvent);
  return ::CreateEventExW(security.get(), Utf8ToWide(name).c_str(), CREATE_EVENT_MANUAL_RESET,
                          base::SharedObjectPeerAccess(base::SharedObjectKind::kEvent));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "endpoint") return ipc_peer::RunEndpoint(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: ipc_peer <channel> <global|local> <step>...\n");
    return kUsage;
  }
  ipc::ShmChannel channel(argv[1], std::string(argv[2]) == "global");
  // Sequence number fed to Pattern and advanced once per generated message. The "seed" step sets
  // it, so a test can predict each message's bytes and digest.
  uint32_t seq = 0;
  std::vector<HANDLE> events;
  int result = kOk;
  for (int i = 3; i < argc && result == kOk; ++i) {
    const std::vector<std::string> step = Split(argv[i]);
    const std::string& verb = step[0];
    if (verb == "connect") {
      if (!channel.Connect(true)) result = kUsage;
    } else if (verb == "sender") {
      channel.Connect(false);
    } else if (verb == "seed") {
      seq = static_cast<uint32_t>(Number(step, 1, 0));
    } else if (verb == "send") {
      // Defaults are size 1, count 1 and timeout 0. The first failed send stops the step with
      // kSendFailed.
      const size_t size = Number(step, 1, 1);
      const unsigned long count = Number(step, 2, 1);
      const uint32_t timeout = static_cast<uint32_t>(Number(step, 3, 0));
      for (unsigned long k = 0; k < count; ++k) {
        const std::vector<uint8_t> bytes = ipc_peer::Pattern(size, seq++);
        if (!channel.Send(timeout, bytes.data(), bytes.size())) {
          std::printf("send failed %zu\n", size);
          result = kSendFailed;
          break;
        }
      }
    } else if (verb == "recv") {
      const unsigned long count = Number(step, 1, 1);
      // Waits up to 10000 ms for each message by default; the first miss prints "recv none" and
      // stops with kMissing.
      const uint32_t timeout = static_cast<uint32_t>(Number(step, 2, 10000));
      for (unsigned long k = 0; k < count; ++k) {
        ipc::ShmMessage message = channel.Recv(timeout);
        if (message.empty()) {
          std::printf("recv none\n");
          result = kMissing;
          break;
        }
        std::printf("%s\n", ipc_peer::RecvLine(message.data(), message.size()).c_str());
      }
    } else if (verb == "poll") {
      // Timeout 0: one look at the channel without waiting.
      ipc::ShmMessage message = channel.Recv(0);
      std::printf("%s\n", message.empty() ? "poll none" : ipc_peer::RecvLine(message.data(), message.size()).c_str());
    } else if (verb == "signal") {
      HANDLE event = Event(step.at(1));
      ::SetEvent(event);
      events.push_back(event);  // kept open so a waiter that opens it late still sees it set
    } else if (verb == "wait") {
      HANDLE event = Event(step.at(1));
      const DWORD waited = ::WaitForSingleObject(event, static_cast<DWORD>(Number(step, 2, 60000)));
      ::CloseHandle(event);
      if (waited != WAIT_OBJECT_0) result = kWaitTimeout;
    } else if (verb == "lock-and-die") {
      ipc::ShmMutex mutex;
      // The process exits while holding the lock, so other users of the mutex find it abandoned.
      if (!mutex.Open(step.at(1)) || !mutex.Lock()) return kUsage;
      std::fflush(stdout);
      ::ExitProcess(kDied);  // the mutex is abandoned, never released
    } else if (verb == "lock-and-hold") {
      // Holds the mutex, as a process stuck with it does, until RELEASE is set (at most MS ms,
      // so that a test that lost track of it cannot leave the name held for good).
      ipc::ShmMutex mutex;
      if (!mutex.Open(step.at(1)) || !mutex.Lock()) return kUsage;
      HANDLE release = Event(step.at(2));
      // The optional fourth part names an event that is set once the lock is held, and it is kept
      // open until the end.
      if (step.size() > 3 && !step[3].empty()) events.push_back(Event(step[3]));
      if (step.size() > 3 && !step[3].empty()) ::SetEvent(events.back());
      // It waits for RELEASE for at most 120000 ms by default; on a timeout it still unlocks, then
      // sets kWaitTimeout.
      const DWORD waited = ::WaitForSingleObject(release, static_cast<DWORD>(Number(step, 4, 120000)));
      ::CloseHandle(release);
      mutex.Unlock();
      if (waited != WAIT_OBJECT_0) result = kWaitTimeout;
    } else if (verb == "trickle") {
      // One fragment of a message that never completes every MS ms, until STOP is set: a
      // receiver that waits per slot never runs out of something to wait for.
      const DWORD interval = static_cast<DWORD>(Number(step, 1, 2000));
      HANDLE stop = Event(step.at(2));
      HANDLE started = step.size() > 3 ? Event(step[3]) : nullptr;
      ipc::ShmWaiter rd;
      // The waiter named from this channel is broadcast after each push so that receivers waiting
      // on it wake.
      rd.Open("__RD_CONN__" + std::string(argv[1]), std::string(argv[2]) == "global");
      const std::vector<uint8_t> bytes = ipc_peer::Pattern(ipc::kPayloadSize, seq++);
      ipc::SlotWrite write;
      write.sender = channel.connection_id();
      // `seq` was already advanced by the Pattern call above, so the id uses the next value.
      write.msg_id = 0x7E000000u + seq;
      write.data = bytes.data();
      write.length = bytes.size();
      // `remain` starts as what is left of a maximum-size message after one payload. It shrinks by
      // one payload per push but only while above two payloads, so the message never reaches its
      // last fragment. If the maximum were ten payloads, it would go from 9 down to 2 payloads and
      // stay there.
      int32_t remain = static_cast<int32_t>(ipc::kMaxMessageSize - ipc::kPayloadSize);
      unsigned long pushed = 0;
      do {
        write.remain = remain;
        // A push that fails, or a channel with no queue, skips this round, and the step tries
        // again after the next interval.
        if (channel.queue() && ipc::ShmRing::Push(channel.queue(), write)) {
          rd.Broadcast();
          if (remain > static_cast<int32_t>(2 * ipc::kPayloadSize)) remain -= static_cast<int32_t>(ipc::kPayloadSize);
          // `started` is set after the first fragment that actually lands.
          if (++pushed == 1 && started) ::SetEvent(started);
        }
      } while (::WaitForSingleObject(stop, interval) == WAIT_TIMEOUT);
      std::printf("trickled %lu\n", pushed);
      if (started) events.push_back(started);
      ::CloseHandle(stop);
    } else if (verb == "drain") {
      // Waits up to 5000 ms by default for the chunks this process sent to be taken, and reports
      // if any are left.
      if (!ipc::WaitForSentChunks(static_cast<uint32_t>(Number(step, 1, 5000)))) std::printf("chunks outstanding\n");
    } else {
      std::fprintf(stderr, "unknown step %s\n", argv[i]);
      result = kUsage;
    }
    std::fflush(stdout);
  }
  // As the program's own shutdown does: large messages stay readable until taken.
  ipc::WaitForSentChunks(5000);
  channel.Close();
  for (HANDLE event : events) ::CloseHandle(event);
  return result;
}

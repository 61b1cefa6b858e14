#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/detached_thread.h"
#include "base/process_winsock.h"
#include "report/protocol/frame.h"
#include "report/request/tcp_connection.h"
#include "report/request/uploader.h"

namespace tavrix {

namespace {

using Clock = std::chrono::steady_clock;

// IPv4 address of `host`: the first one found; none when the lookup fails (connecting to
// 0.0.0.0 instead would reach whatever listens on this machine's port). The system's lookup
// has no bound of its own: it runs on a thread of its own, which is left to finish alone when
// the deadline passes or the gate closes first.
std::optional<in_addr> ResolveIPv4(const std::string& host, Clock::time_point deadline,
                                   const std::shared_ptr<UploadGate>& gate) {
  in_addr numeric{};
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) return numeric;
  struct Lookup {
    bool done = false;  // under the gate's lock
    std::optional<in_addr> address;
  };
  auto lookup = std::make_shared<Lookup>();
  auto resolve = [host, lookup, gate]() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    std::optional<in_addr> address;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
      address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    }
    if (found) freeaddrinfo(found);
    {
      std::lock_guard lock(gate->mutex());
      lookup->address = address;
      lookup->done = true;
    }
    gate->Notify();
  };
  if (base::StartDetached(std::move(resolve)) != 0) return std::nullopt;
  if (!gate->WaitUntil(deadline, [&] { return lookup->done; })) return std::nullopt;
  std::lock_guard lock(gate->mutex());
  return lookup->address;
}

// The error behind a receive that read the end of the stream: 0 for a graceful close. Wine hands
// a reset that lands while the reply is awaited to the reader as an end of stream with no socket
// error (Windows fails the receive with WSAECONNRESET); a poll of the socket still shows the
// error, and shows none after a graceful close on either system. A collector that reset the
// connection may not have read the event: the upload must fail and the event stay queued.
int ClosedReadError(SOCKET socket) {
  WSAPOLLFD entry{};
  entry.fd = socket;
  entry.events = POLLRDNORM;
  if (WSAPoll(&entry, 1, 0) == SOCKET_ERROR) return WSAGetLastError();
  if ((entry.revents & (POLLERR | POLLNVAL)) == 0) return 0;
  int error = 0;
  int length = sizeof(error);
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 || error == 0) {
    error = WSAECONNRESET;
  }
  return error;
}

long RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0;
}

}  // namespace

base::Seam<TcpTimeouts>& RunningTcpTimeoutsSeam() {
  static base::Seam<TcpTimeouts> seam{TcpTimeouts{3000000, 3000}};
  return seam;
}

TcpTimeouts ChooseTcpTimeouts(bool transport_running) {
  if (transport_running) return RunningTcpTimeoutsSeam().Get();
  return TcpTimeouts{500000, 500};
}

bool TcpUploader::Upload(const std::string& host, int32_t port, const std::string& request, std::string& reply,
                         const std::shared_ptr<UploadGate>& gate) {
  reply.clear();
  if (port <= 0 || port > 65535) return false;
  // Started for the process, never ended: an upload makes no start/end pair of its own.
  if (base::StartWinsockForProcess() != 0) return false;
  TcpTimeouts timeouts = ChooseTcpTimeouts(!transport_running_ || transport_running_());
  // One deadline for the whole upload: a collector that trickles its reply cannot stretch the
  // per-call time-outs into minutes.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::microseconds(timeouts.connect_wait_us) + std::chrono::milliseconds(timeouts.receive_ms);
  // Without a transport's gate the upload gets one of its own, for the deadline alone.
  const std::shared_ptr<UploadGate> watch = gate ? gate : std::make_shared<UploadGate>();
  const std::optional<in_addr> address = ResolveIPv4(host, deadline, watch);
  if (!address) return false;
  timeouts.connect_wait_us = std::min<long>(timeouts.connect_wait_us, RemainingMs(deadline) * 1000);
  TcpConnection connection(timeouts, watch, deadline);
  if (!connection.Connect(*address, static_cast<uint16_t>(port))) return false;
  const SOCKET socket = connection.socket();

  size_t sent = 0;
  while (sent < request.size()) {
    const size_t chunk = std::min<size_t>(request.size() - sent, 1 << 30);
    const int n = send(socket, request.data() + sent, static_cast<int>(chunk), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  shutdown(socket, SD_SEND);

  // Each receive waits at most the receive time-out the connection set; the gate ends the
  // last wait at the upload's deadline, or at once when the transport stops.
  char buffer[512];
  for (;;) {
    const int n = recv(socket, buffer, sizeof(buffer), 0);
    if (n > 0) {
      if (reply.size() + static_cast<size_t>(n) > kMaxReplyLength) {
        std::printf("recv failed: reply longer than %u bytes\n", static_cast<unsigned>(kMaxReplyLength));
        reply.clear();
        return false;
      }
      reply.append(buffer, static_cast<size_t>(n));
      continue;
    }
    int error = n < 0 ? WSAGetLastError() : 0;
    // A socket the gate ended also reads as closed: only the gate tells the two apart.
    switch (watch->ended(static_cast<uintptr_t>(socket))) {
      case UploadGate::Ended::kStopped:
        std::printf("recv failed: transport stopped\n");
        return false;
      case UploadGate::Ended::kDeadline:
        std::printf("recv failed with error: %d\n", WSAETIMEDOUT);
        return false;
      case UploadGate::Ended::kNo:
        break;
    }
    if (n == 0) {
      error = ClosedReadError(socket);
      if (error == 0) return true;
    }
    std::printf("recv failed with error: %d\n", error);
    return false;
  }
}

namespace {

// Ends the blocking calls on `socket` for good: the shutdown fails every later call at once,
// and the cancel ends the one already waiting (a shutdown alone does not wake a blocked
// receive).
void EndSocket(uintptr_t socket) {
  shutdown(static_cast<SOCKET>(socket), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

}  // namespace

UploadGate::~UploadGate() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  watch_changed_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

bool UploadGate::Enter(uintptr_t socket, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (!watcher_.joinable()) {
    try {
      watcher_ = std::thread([this] { Watch(); });
    } catch (const std::system_error&) {
      return false;  // no bound on the upload: it must not begin
    }
  }
  // The watch sleeps until the earliest deadline it holds; only an earlier one must wake it.
  bool earliest = true;
  for (const auto& [other, entry] : sockets_) {
    if (!entry.expired && entry.deadline <= deadline) earliest = false;
  }
  sockets_[socket] = Entry{deadline, false};
  if (earliest) watch_changed_.notify_all();
  return true;
}

void UploadGate::Leave(uintptr_t socket) {
  std::lock_guard lock(mutex_);
  sockets_.erase(socket);
}

UploadGate::Ended UploadGate::ended(uintptr_t socket) const {
  std::lock_guard lock(mutex_);
  if (closed_) return Ended::kStopped;
  const auto found = sockets_.find(socket);
  return found != sockets_.end() && found->second.expired ? Ended::kDeadline : Ended::kNo;
}

void UploadGate::Watch() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& [socket, entry] : sockets_) {
      if (entry.expired) continue;
      if (entry.deadline <= now) {
        // Still entered, so its owner has not closed it: the handle is valid under the lock.
        entry.expired = true;
        EndSocket(socket);
      } else if (!next || entry.deadline < *next) {
        next = entry.deadline;
      }
    }
    if (next) {
      watch_changed_.wait_until(lock, *next);
    } else {
      watch_changed_.wait(lock);
    }
  }
}

void UploadGate::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Ended, not closed: the owner closes its socket, so no handle is closed twice.
    for (const auto& [socket, entry] : sockets_) EndSocket(socket);
  }
  changed_.notify_all();
}

bool UploadGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace tavrix

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "report/protocol/frame.h"
#include "report/request/tcp_connection.h"
#include "report/request/uploader.h"

namespace tavrix {

namespace {

// Worker threads start Windows Sockets for their lifetime; this reference keeps a caller
// outside them working too.
class WinsockUse {
 public:
  WinsockUse() : ok_(WSAStartup(MAKEWORD(2, 2), &data_) == 0) {}
  ~WinsockUse() {
    if (ok_) WSACleanup();
  }
  bool ok() const { return ok_; }

 private:
  WSADATA data_{};
  bool ok_;
};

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
    std::mutex mutex;  // used when there is no gate
    std::condition_variable done_cv;
    bool done = false;
    std::optional<in_addr> address;
  };
  auto lookup = std::make_shared<Lookup>();
  std::mutex& mutex = gate ? gate->mutex() : lookup->mutex;
  auto resolve = [host, lookup, gate, &mutex = mutex]() {
    WinsockUse winsock;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    std::optional<in_addr> address;
    if (winsock.ok() && getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
      address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    }
    if (found) freeaddrinfo(found);
    {
      std::lock_guard lock(mutex);
      lookup->address = address;
      lookup->done = true;
    }
    if (gate) gate->Notify();
    lookup->done_cv.notify_all();
  };
  try {
    std::thread(std::move(resolve)).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (gate) {
    if (!gate->WaitUntil(deadline, [&] { return lookup->done; })) return std::nullopt;
    std::lock_guard lock(gate->mutex());
    return lookup->address;
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) return std::nullopt;
  return lookup->address;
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
  WinsockUse winsock;
  if (!winsock.ok()) return false;
  TcpTimeouts timeouts = ChooseTcpTimeouts(!transport_running_ || transport_running_());
  // One deadline for the whole upload: a collector that trickles its reply cannot stretch the
  // per-call time-outs into minutes.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::microseconds(timeouts.connect_wait_us) + std::chrono::milliseconds(timeouts.receive_ms);
  const std::optional<in_addr> address = ResolveIPv4(host, deadline, gate);
  if (!address) return false;
  timeouts.connect_wait_us = std::min<long>(timeouts.connect_wait_us, RemainingMs(deadline) * 1000);
  TcpConnection connection(timeouts, gate);
  if (!connection.Connect(*address, static_cast<uint16_t>(port))) return false;
  const SOCKET socket = connection.socket();
  const DWORD send_timeout = static_cast<DWORD>(std::max<long>(1, RemainingMs(deadline)));
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_timeout), sizeof(send_timeout));

  size_t sent = 0;
  while (sent < request.size()) {
    const size_t chunk = std::min<size_t>(request.size() - sent, 1 << 30);
    const int n = send(socket, request.data() + sent, static_cast<int>(chunk), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  shutdown(socket, SD_SEND);

  char buffer[512];
  for (;;) {
    // Each wait is the receive time-out, cut short by the upload's deadline; a stop wakes it
    // by shutting the socket down.
    const long wait_ms = std::min<long>(static_cast<long>(timeouts.receive_ms), RemainingMs(deadline));
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval wait{};
    wait.tv_sec = wait_ms / 1000;
    wait.tv_usec = (wait_ms % 1000) * 1000;
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (gate && gate->closed()) {
      std::printf("recv failed: transport stopped\n");
      return false;
    }
    if (ready == 0) {
      std::printf("recv failed with error: %d\n", WSAETIMEDOUT);
      return false;
    }
    const int n = ready < 0 ? -1 : recv(socket, buffer, sizeof(buffer), 0);
    // A socket shut down by a stop also reads as closed: only the gate tells the two apart.
    if (gate && gate->closed()) {
      std::printf("recv failed: transport stopped\n");
      return false;
    }
    if (n == 0) return true;
    if (n < 0) {
      std::printf("recv failed with error: %d\n", WSAGetLastError());
      return false;
    }
    if (reply.size() + static_cast<size_t>(n) > kMaxReplyLength) {
      std::printf("recv failed: reply longer than %u bytes\n", static_cast<unsigned>(kMaxReplyLength));
      reply.clear();
      return false;
    }
    reply.append(buffer, static_cast<size_t>(n));
  }
}

bool UploadGate::Enter(uintptr_t socket) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  sockets_.insert(socket);
  return true;
}

void UploadGate::Leave(uintptr_t socket) {
  std::lock_guard lock(mutex_);
  sockets_.erase(socket);
}

void UploadGate::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Shut down, not closed: the owner closes its socket, so no handle is closed twice.
    for (uintptr_t socket : sockets_) shutdown(static_cast<SOCKET>(socket), SD_BOTH);
  }
  changed_.notify_all();
}

bool UploadGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace tavrix

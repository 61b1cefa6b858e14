#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <optional>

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

// IPv4 address of `host`: the first one found; none when the lookup fails (connecting to
// 0.0.0.0 instead would reach whatever listens on this machine's port).
std::optional<in_addr> ResolveIPv4(const std::string& host) {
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
  return address;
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

bool TcpUploader::Upload(const std::string& host, int32_t port, const std::string& request, std::string& reply) {
  reply.clear();
  if (port <= 0 || port > 65535) return false;
  WinsockUse winsock;
  if (!winsock.ok()) return false;
  const TcpTimeouts timeouts = ChooseTcpTimeouts(!transport_running_ || transport_running_());
  const std::optional<in_addr> address = ResolveIPv4(host);
  if (!address) return false;
  TcpConnection connection(timeouts);
  if (!connection.Connect(*address, static_cast<uint16_t>(port))) return false;

  size_t sent = 0;
  while (sent < request.size()) {
    const size_t chunk = std::min<size_t>(request.size() - sent, 1 << 30);
    const int n = send(connection.socket(), request.data() + sent, static_cast<int>(chunk), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  shutdown(connection.socket(), SD_SEND);

  char buffer[512];
  for (;;) {
    const int n = recv(connection.socket(), buffer, sizeof(buffer), 0);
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

}  // namespace tavrix

/*
 * Opens one TCP connection with a bounded connect wait. The socket joins the gate before anything
 * else, so a stopping transport or a passed deadline can end it. The connect runs non-blocking and
 * is awaited with select; the socket then returns to blocking for the caller's sends and receives.
 * Close takes the socket off the gate before closing it.
 */
#include "report/request/tcp_connection.h"

namespace tavrix {

void TcpConnection::Close() {
  if (socket_ == INVALID_SOCKET) return;
  // Off the gate first: the gate ends only sockets that are still open.
  gate_->Leave(static_cast<uintptr_t>(socket_));
  closesocket(socket_);
  socket_ = INVALID_SOCKET;
}

bool TcpConnection::Connect(in_addr address, uint16_t port) {
  Close();
  SOCKET fresh = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fresh == INVALID_SOCKET) return false;
  // A closed gate refuses the socket here. fresh is not yet in socket_, so it is closed directly.
  if (!gate_->Enter(static_cast<uintptr_t>(fresh), deadline_)) {
    closesocket(fresh);
    return false;
  }
  socket_ = fresh;
  const int buffer_size = 65536;
  const DWORD receive_timeout = timeouts_.receive_ms;
  setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer_size), sizeof(buffer_size));
  setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer_size), sizeof(buffer_size));
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receive_timeout), sizeof(receive_timeout));

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr = address;
  target.sin_port = htons(port);
  u_long non_blocking = 1;
  if (ioctlsocket(socket_, FIONBIO, &non_blocking) != 0) {
    Close();
    return false;
  }
  const bool immediate = ::connect(socket_, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0;
  const int connect_error = immediate ? 0 : WSAGetLastError();
  // Restored whatever connect returned, because later sends and receives block under the receive
  // time-out.
  u_long blocking = 0;
  if (ioctlsocket(socket_, FIONBIO, &blocking) != 0) {
    Close();
    return false;
  }
  if (immediate) return true;
  if (connect_error != WSAEWOULDBLOCK) {
    Close();
    return false;
  }
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket_, &writable);
  FD_SET(socket_, &failed);
  timeval wait{};
  wait.tv_sec = timeouts_.connect_wait_us / 1000000;
  wait.tv_usec = timeouts_.connect_wait_us % 1000000;
  const int ready = select(0, nullptr, &writable, &failed, &wait);
  // The gate is asked too: a socket it ended during the wait counts as failed, whatever select
  // reported.
  if (ready <= 0 || !FD_ISSET(socket_, &writable) || FD_ISSET(socket_, &failed) ||
      gate_->ended(static_cast<uintptr_t>(socket_)) != UploadGate::Ended::kNo) {
    Close();
    return false;
  }
  return true;
}

}  // namespace tavrix

#pragma once
// One TCP connection to the collector, closed when the object goes.

#include <winsock2.h>

#include <cstdint>

#include "report/request/uploader.h"

namespace tavrix {

class TcpConnection {
 public:
  explicit TcpConnection(const TcpTimeouts& timeouts) : timeouts_(timeouts) {}
  ~TcpConnection() { Close(); }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // IPv4 stream socket with 64 KiB buffers and the receive time-out; connects within the
  // connection wait. False (and closed) when not connected.
  bool Connect(in_addr address, uint16_t port);
  SOCKET socket() const { return socket_; }
  void Close();

 private:
  TcpTimeouts timeouts_;
  SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace tavrix

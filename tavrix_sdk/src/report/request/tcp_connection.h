#pragma once
// One TCP connection to the collector, closed when the object goes.

#include <winsock2.h>

#include <cstdint>
#include <memory>

#include "report/request/uploader.h"

namespace tavrix {

class TcpConnection {
 public:
  // `gate` holds the socket while it is open, so a stopping transport can end it, and ends it
  // when `deadline` passes.
  TcpConnection(const TcpTimeouts& timeouts, std::shared_ptr<UploadGate> gate, UploadGate::Clock::time_point deadline)
      : timeouts_(timeouts), gate_(std::move(gate)), deadline_(deadline) {}
  ~TcpConnection() { Close(); }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // IPv4 stream socket with 64 KiB buffers and the receive time-out; connects within the
  // connection wait. False (and closed) when not connected or when the gate ended it.
  bool Connect(in_addr address, uint16_t port);
  SOCKET socket() const { return socket_; }
  void Close();

 private:
  TcpTimeouts timeouts_;
  std::shared_ptr<UploadGate> gate_;
  UploadGate::Clock::time_point deadline_;
  SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace tavrix

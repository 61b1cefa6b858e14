#pragma once
// How a request's frame reaches the collector: an abstract uploader, the TCP one the
// collector speaks, and the HTTP one that is not supported and fails every upload.

#include <cstdint>
#include <functional>
#include <string>

#include "base/seam.h"

namespace tavrix {

inline constexpr uint16_t kCollectorPort = 8081;

class TavrixUploader {
 public:
  virtual ~TavrixUploader() = default;
  // Sends `request` and collects the whole reply; false when the exchange failed.
  virtual bool Upload(const std::string& host, int32_t port, const std::string& request, std::string& reply) = 0;
};

class HttpUploader final : public TavrixUploader {
 public:
  bool Upload(const std::string&, int32_t, const std::string&, std::string&) override { return false; }
};

struct TcpTimeouts {
  long connect_wait_us = 3000000;
  unsigned long receive_ms = 3000;
};
// Short waits while the transport is stopping, so a silent collector cannot hold the exit.
TcpTimeouts ChooseTcpTimeouts(bool transport_running);
// The waits while the transport runs. Tests that hold an answer lengthen them, so that only
// their own release ends the upload, however slow the machine.
base::Seam<TcpTimeouts>& RunningTcpTimeoutsSeam();

class TcpUploader final : public TavrixUploader {
 public:
  // `transport_running` is read at each upload to pick the time-outs.
  explicit TcpUploader(std::function<bool()> transport_running = [] { return true; })
      : transport_running_(std::move(transport_running)) {}
  // A reply longer than kMaxReplyLength fails the upload.
  bool Upload(const std::string& host, int32_t port, const std::string& request, std::string& reply) override;

 private:
  std::function<bool()> transport_running_;
};

}  // namespace tavrix

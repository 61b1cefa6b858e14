#pragma once
// How a request's frame reaches the collector: an abstract uploader, the TCP one the
// collector speaks, and the HTTP one that is not supported and fails every upload.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/seam.h"

namespace tavrix {

inline constexpr uint16_t kCollectorPort = 8081;

// The uploads of one transport. A stopping transport closes the gate: every socket under way
// is ended at once (its owner still closes it), waits end, and no new upload begins, so no
// upload outlives the stop. The gate also ends a socket whose upload's deadline has passed, so
// an upload's calls can block plainly: nothing has to check the clock before each receive.
// Shared with the host lookups, which may end after the transport.
class UploadGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Frozen: why the gate ended a socket.
  enum class Ended : int {
    kNo = 0,        // still open as far as the gate knows
    kStopped = 1,   // the gate closed
    kDeadline = 2,  // the upload's deadline passed
  };

  UploadGate() = default;
  ~UploadGate();  // ends the deadline watch
  UploadGate(const UploadGate&) = delete;
  UploadGate& operator=(const UploadGate&) = delete;

  // False when the gate is closed or cannot watch the deadline: the upload must not begin.
  // Until Leave, the socket is ended when the gate closes or `deadline` passes.
  bool Enter(uintptr_t socket, Clock::time_point deadline);
  void Leave(uintptr_t socket);
  // Whether (and why) the gate ended `socket`, which must still be entered.
  Ended ended(uintptr_t socket) const;
  void Close();
  bool closed() const;

  // Waits until `done` holds, the gate closes or the deadline passes; `done` is read under the
  // gate's lock, and whoever makes it true calls Notify.
  template <typename WaitClock, typename Duration>
  bool WaitUntil(std::chrono::time_point<WaitClock, Duration> deadline, const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return closed_ || done(); });
    return done();
  }
  std::mutex& mutex() { return mutex_; }
  void Notify() { changed_.notify_all(); }

 private:
  struct Entry {
    Clock::time_point deadline;
    bool expired = false;
  };
  void Watch();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::map<uintptr_t, Entry> sockets_;
  // The deadline watch: one thread, started with the first upload, asleep until the earliest
  // deadline of the sockets it holds.
  std::condition_variable watch_changed_;
  std::thread watcher_;
  bool quit_ = false;
};

class TavrixUploader {
 public:
  virtual ~TavrixUploader() = default;
  // Sends `request` and collects the whole reply; false when the exchange failed or `gate`
  // (may be null) closed meanwhile.
  virtual bool Upload(const std::string& host, int32_t port, const std::string& request, std::string& reply,
                      const std::shared_ptr<UploadGate>& gate) = 0;
};

class HttpUploader final : public TavrixUploader {
 public:
  bool Upload(const std::string&, int32_t, const std::string&, std::string&,
              const std::shared_ptr<UploadGate>&) override {
    return false;
  }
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
  // A reply longer than kMaxReplyLength fails the upload. The whole exchange, host lookup
  // included, ends within the connection wait plus the receive time-out.
  bool Upload(const std::string& host, int32_t port, const std::string& request, std::string& reply,
              const std::shared_ptr<UploadGate>& gate) override;

 private:
  std::function<bool()> transport_running_;
};

}  // namespace tavrix

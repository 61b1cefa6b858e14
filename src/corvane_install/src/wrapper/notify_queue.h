#pragma once
// Records on their way from any thread to the window's thread. The window message that
// announces them carries nothing: a forged or lost message can neither free nor leak memory.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "impl/install_messages.h"
#include "impl/install_status.h"

// A request to end the run that came from outside a record: the store's process ended, a
// self-update child's delay ran out, or a stop came from another thread. It waits for open boxes
// like every record that ends the run.
struct RunEndRequest {
  enum Reason : uint8_t { kStoreGone = 0, kChildExit = 1, kStop = 2 } reason;
};

using WindowRecord = std::variant<InstallStatus, AppInstallCtrl, InstallerParams, RunEndRequest>;

class NotifyQueue {
 public:
  // False once the queue is closed (the window is exiting): the record is dropped.
  bool Push(WindowRecord record) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    records_.push_back(std::move(record));
    return true;
  }
  // The oldest record that `take` accepts; those it refuses keep their places, so that the
  // accepted ones pass them in their own order.
  template <typename Accept>
  std::optional<WindowRecord> PopFirst(Accept take) {
    std::lock_guard lock(mutex_);
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (!take(*it)) continue;
      WindowRecord record = std::move(*it);
      records_.erase(it);
      return record;
    }
    return std::nullopt;
  }
  void DropNewest() {
    std::lock_guard lock(mutex_);
    if (!records_.empty()) records_.pop_back();
  }
  // Drops what is queued and refuses more.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    records_.clear();
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<WindowRecord> records_;
  bool closed_ = false;
};

#pragma once
// Records on their way from any thread to the window's thread. The window message that
// announces them carries nothing: a forged or lost message can neither free nor leak memory.

#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "impl/install_messages.h"
#include "impl/install_status.h"

using WindowRecord = std::variant<InstallStatus, AppInstallCtrl, InstallerParams>;

class NotifyQueue {
 public:
  // False once the queue is closed (the window is exiting): the record is dropped.
  bool Push(WindowRecord record) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    records_.push_back(std::move(record));
    return true;
  }
  // The oldest record, when `take` accepts it; it stays at the head otherwise.
  template <typename Accept>
  std::optional<WindowRecord> PopIf(Accept take) {
    std::lock_guard lock(mutex_);
    if (records_.empty() || !take(records_.front())) return std::nullopt;
    WindowRecord record = std::move(records_.front());
    records_.pop_front();
    return record;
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

#pragma once
// One transfer: file information, the resume decision, the slice connections on one libcurl
// multi handle, the partial-data file with its index, and the final rename. Runs on the kit's
// worker thread; only Wake() and the counters are touched from other threads.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "file_info.h"
#include "teemo/teemo.h"
#include "teemo/timing.h"

namespace teemo::detail {

// How the owner tells a running transfer to pause or stop.
class TransferControl {
 public:
  virtual ~TransferControl() = default;
  virtual bool StopRequested() const = 0;
  virtual bool PauseRequested() const = 0;
  // Blocks until resumed (true) or stopped (false).
  virtual bool WaitWhilePaused() = 0;
};

struct TransferRequest {
  std::string url;
  std::string target;  // UTF-8
  int32_t threads = 1;
  int64_t min_slice = kDefaultMinSliceBytes;
  int64_t disk_cache = 0;
  TransportSettings transport;
  int info_tries = 3;
  Timing timing;
  // The file's size as the caller knows it; -1 when the server's is taken.
  int64_t expected_size = -1;
};

class SliceTransfer {
 public:
  explicit SliceTransfer(TransferControl& control);
  ~SliceTransfer();
  SliceTransfer(const SliceTransfer&) = delete;
  SliceTransfer& operator=(const SliceTransfer&) = delete;

  Result Run(const TransferRequest& request);

  // Interrupts the worker's wait for network activity (pause, resume, stop).
  void Wake();

  int64_t total() const { return total_.load(); }            // 0 until known
  int64_t downloaded() const { return downloaded_.load(); }  // resumed bytes included
  int64_t received() const { return received_.load(); }      // bytes that came over the network
  // True once the file information is in and the connections for the data are opened.
  bool transferring() const { return transferring_.load(); }

  struct Impl;

 private:
  TransferControl& control_;
  std::mutex multi_mutex_;
  CURLM* multi_ = nullptr;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> downloaded_{0};
  std::atomic<int64_t> received_{0};
  std::atomic<bool> transferring_{false};
};

}  // namespace teemo::detail

#pragma once
// The process's messaging endpoint: receives on the channel named after its own client type,
// dispatches packets to the registered handlers and responders, and holds the liveness mutex
// that tells other processes it is reachable.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_handle.h"
#include "base/seam.h"
#include "ipc/client_type.h"
#include "ipc/handler_pool.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_statistics.h"
#include "ipc/shm_channel.h"

namespace ipc {

class IpcContext;

// The pause of a receive loop that could not join its channel or cannot block on it, before
// it tries again: waits up to `ms`, ending early when `stop` (an event) is set.
using RetryPause = std::function<void(HANDLE stop, uint32_t ms)>;
base::Seam<RetryPause>& ReceiveRetryPause();

class IpcReceiver {
 public:
  IpcReceiver(IpcContext& owner, std::string name, bool global);
  // Stops the loop and waits for it, bounded; a loop still running after that is left to end
  // alone (it no longer reaches the endpoint) and its channel is closed when it does.
  ~IpcReceiver();
  IpcReceiver(const IpcReceiver&) = delete;
  IpcReceiver& operator=(const IpcReceiver&) = delete;

  void Start();
  // From any thread: the receive in progress ends at once and the loop with it.
  void Stop();
  // True when the loop has ended (or never ran) within `timeout`.
  bool WaitEnded(std::chrono::milliseconds timeout);
  // True when the loop's first try to join its channel has ended (joined or not) within `timeout`.
  bool WaitJoinTried(std::chrono::milliseconds timeout);
  bool global() const { return global_; }

  struct Loop;  // shared with the loop's thread

 private:
  std::string name_;
  bool global_;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
};

class IpcContext {
 public:
  static IpcContext& Instance();

  // The program uses Instance; tests build their own endpoints beside it.
  IpcContext();
  ~IpcContext();
  IpcContext(const IpcContext&) = delete;
  IpcContext& operator=(const IpcContext&) = delete;

  // Runs once; later calls do nothing. Receives in the Global namespace when elevated, else Local.
  void Init(ClientType own_type);
  // The same with the namespaces chosen (the peer program may listen in both).
  void InitNamespaces(ClientType own_type, bool global, bool local);
  // Stops receiving, waits (bounded) for handlers in flight, releases the liveness mutex and,
  // when asked, saves the statistics. Runs once; there is no restart.
  void Uninit(bool save_statistics);

  ClientType own_type() const { return own_type_.load(); }
  bool stopping() const { return stopping_.load(); }
  std::shared_ptr<IpcMsgHandler> msg_handler() const { return msg_handler_; }
  std::shared_ptr<IpcQueryResponser> query_responser() const { return query_responser_; }
  std::shared_ptr<IpcQualityMonitor> quality_monitor() const;

  // Before Init: where the statistics are saved (key path under HKEY_CURRENT_USER).
  void SetStatisticsKey(const std::wstring& key);
  // Before Init: sees every packet that was read and validated, before the filters.
  using ReceiveObserver = std::function<void(const IpcPacket&, bool global)>;
  void SetReceiveObserver(ReceiveObserver observer);
  // How long Uninit waits for handlers still running (default 5 s).
  void SetHandlerDrainTimeout(std::chrono::milliseconds timeout) { drain_timeout_ = timeout; }

  // Runs a handler or responder on the bounded pool; false when it was dropped.
  bool Post(std::function<void()> job);
  // Tests: waits until no handler is queued or running.
  bool WaitHandlersIdle(std::chrono::milliseconds timeout);
  // Packets dropped as unreadable or invalid since start.
  uint64_t dropped_packets() const { return dropped_.load(); }

 private:
  friend struct IpcReceiver::Loop;
  void OnReceived(std::shared_ptr<IpcPacket> packet, bool global);

  std::atomic<ClientType> own_type_{ClientType::kUnknown};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> dropped_{0};
  std::once_flag init_once_;
  std::once_flag uninit_once_;
  std::vector<base::ScopedHandle> inited_mutexes_;
  std::shared_ptr<IpcMsgHandler> msg_handler_;
  std::shared_ptr<IpcQueryResponser> query_responser_;
  std::vector<std::unique_ptr<IpcReceiver>> receivers_;
  mutable std::mutex monitor_lock_;
  std::shared_ptr<IpcQualityMonitor> monitor_;
  ReceiveObserver observer_;
  std::chrono::milliseconds drain_timeout_{5000};
  HandlerPool pool_;
};

}  // namespace ipc

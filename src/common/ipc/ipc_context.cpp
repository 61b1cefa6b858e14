#include "ipc/ipc_context.h"

#include <condition_variable>
#include <thread>

#include "base/detached_thread.h"
#include "base/object_security.h"
#include "base/system_helpers.h"
#include "ipc/sent_chunks.h"
#include "log/logger.h"

namespace ipc {
namespace {

constexpr uint32_t kReceiveTimeoutMs = 2000;
constexpr uint32_t kRetryPauseMs = 2000;
constexpr auto kLoopEndWait = std::chrono::seconds(4);
constexpr auto kJoinWait = std::chrono::milliseconds(3000);
// After a stop the loop ends within a pass; this only bounds a loop stuck beyond that.
constexpr auto kLoopAbandonWait = std::chrono::seconds(2);
constexpr uint32_t kSentChunksWaitMs = 2000;
// A few workers suffice for the installer's traffic; the queue absorbs bursts of status messages.
constexpr size_t kHandlerWorkers = 4;
constexpr size_t kMaxQueuedHandlers = 256;

}  // namespace

base::Seam<RetryPause>& ReceiveRetryPause() {
  static auto* pause = new base::Seam<RetryPause>(RetryPause([](HANDLE stop, uint32_t ms) {
    if (!stop || ::WaitForSingleObject(stop, ms) == WAIT_FAILED) ::Sleep(ms);  // never a busy retry
  }));
  return *pause;
}

struct IpcReceiver::Loop {
  Loop(IpcContext& context, std::string channel_name, bool in_global)
      : name(std::move(channel_name)), global(in_global), stop_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        owner(&context) {}

  void Run();
  // Passes a packet to the endpoint unless the receiver has let go of the loop.
  void Deliver(std::shared_ptr<IpcPacket> packet);
  void CountDropped();

  const std::string name;
  const bool global;
  ShmChannel channel;
  bool connected = false;
  std::atomic<bool> stop{false};
  base::ScopedHandle stop_event;
  std::mutex owner_mutex;
  IpcContext* owner;  // null once the receiver gave up waiting for the loop
  std::mutex ended_mutex;
  std::condition_variable ended_changed;
  bool ended = false;
  bool join_tried = false;
};

void IpcReceiver::Loop::Deliver(std::shared_ptr<IpcPacket> packet) {
  std::lock_guard<std::mutex> lock(owner_mutex);
  if (owner && !stop.load()) owner->OnReceived(std::move(packet), global);
}

void IpcReceiver::Loop::CountDropped() {
  std::lock_guard<std::mutex> lock(owner_mutex);
  if (owner) ++owner->dropped_;
}

void IpcReceiver::Loop::Run() {
  while (!stop.load()) {
    if (!connected) {
      // A channel that could not be joined would make every receive return at once:
      // pause, then try to join again.
      ReceiveRetryPause().Get()(stop_event.get(), kRetryPauseMs);
      if (stop.load()) break;
      connected = channel.Open(name, global) && channel.Connect(true);
      continue;
    }
    ShmMessage message = channel.Recv(kReceiveTimeoutMs);
    if (stop.load()) break;
    if (message.empty()) {
      // Without its waiter a receive cannot block and returns at once: back off as above
      // instead of spinning, and try the channel afresh.
      if (!channel.can_wait()) connected = false;
      continue;
    }
    auto packet = std::make_shared<IpcPacket>();
    try {
      *packet = ParseIpcPacket(message.CopyText());
    } catch (const std::exception&) {
      // Counted, not logged: any peer can write a bad packet into every slot, and a line for
      // each would grow the log without bound.
      CountDropped();
      continue;
    }
    Deliver(std::move(packet));
  }
}

IpcReceiver::IpcReceiver(IpcContext& owner, std::string name, bool global)
    : name_(name), global_(global), loop_(std::make_shared<Loop>(owner, std::move(name), global)) {}

IpcReceiver::~IpcReceiver() {
  Stop();
  if (!thread_.joinable()) return;
  if (WaitEnded(kLoopAbandonWait)) {
    thread_.join();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(loop_->owner_mutex);
    loop_->owner = nullptr;
  }
  base::AbandonThread(std::move(thread_));  // holds its own reference to the loop and its channel
}

void IpcReceiver::Start() {
  // The channel is opened and joined on the loop's own thread: joining takes locks that any
  // process may hold, and start-up must not wait for them (a stop cuts the join short).
  thread_ = std::thread([loop = loop_] {
    const ULONGLONG start = ::GetTickCount64();
    loop->connected = loop->channel.Open(loop->name, loop->global) && loop->channel.Connect(true);
    LOG("ipc: channel {} {} ({} ms)", loop->name, loop->connected ? "joined" : "not joined, retried later",
        ::GetTickCount64() - start);
    {
      std::lock_guard<std::mutex> lock(loop->ended_mutex);
      loop->join_tried = true;
      loop->ended_changed.notify_all();
    }
    loop->Run();
    std::lock_guard<std::mutex> lock(loop->ended_mutex);
    loop->ended = true;
    loop->ended_changed.notify_all();
  });
}

void IpcReceiver::Stop() {
  loop_->stop.store(true);
  if (loop_->stop_event) ::SetEvent(loop_->stop_event.get());
  loop_->channel.Interrupt();
}

bool IpcReceiver::WaitEnded(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  std::unique_lock<std::mutex> lock(loop_->ended_mutex);
  return loop_->ended_changed.wait_for(lock, timeout, [this] { return loop_->ended; });
}

bool IpcReceiver::WaitJoinTried(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  std::unique_lock<std::mutex> lock(loop_->ended_mutex);
  return loop_->ended_changed.wait_for(lock, timeout, [this] { return loop_->join_tried || loop_->ended; });
}

IpcContext& IpcContext::Instance() {
  static IpcContext context;
  return context;
}

IpcContext::IpcContext()
    : msg_handler_(std::make_shared<IpcMsgHandler>(*this)),
      query_responser_(std::make_shared<IpcQueryResponser>(*this)),
      monitor_(std::make_shared<IpcQualityMonitor>()),
      pool_(kHandlerWorkers, kMaxQueuedHandlers) {}

IpcContext::~IpcContext() {
  stopping_ = true;
  receivers_.clear();
  pool_.Shutdown(std::chrono::milliseconds(0));
}

std::shared_ptr<IpcQualityMonitor> IpcContext::quality_monitor() const {
  std::lock_guard<std::mutex> lock(monitor_lock_);
  return monitor_;
}

void IpcContext::SetStatisticsKey(const std::wstring& key) {
  std::lock_guard<std::mutex> lock(monitor_lock_);
  monitor_ = std::make_shared<IpcQualityMonitor>(key);
}

void IpcContext::SetReceiveObserver(ReceiveObserver observer) { observer_ = std::move(observer); }

void IpcContext::Init(ClientType own_type) {
  const bool elevated = ProcessElevated();
  InitNamespaces(own_type, elevated, !elevated);
}

void IpcContext::InitNamespaces(ClientType own_type, bool global, bool local) {
  std::call_once(init_once_, [&] {
    own_type_ = own_type;
    stopping_ = false;
    const std::string& name = ClientTypeName(own_type);
    for (const bool in_global : {true, false}) {
      if (!(in_global ? global : local)) continue;
      if (name != kUnknownClientName) {
        receivers_.push_back(std::make_unique<IpcReceiver>(*this, name, in_global));
        receivers_.back()->Start();
        // Usually joined in a moment, and whoever starts the endpoint may expect to be heard at
        // once; a join held up by a stuck process goes on alone after this, and is retried.
        if (!receivers_.back()->WaitJoinTried(kJoinWait)) {
          LOG("ipc: channel {} not joined within {} ms, start-up goes on; the receiver joins on its own", name,
              kJoinWait.count());
        }
      }
      // Kept whatever the result: another process may already hold the name.
      base::SharedObjectSecurity security(base::SharedObjectKind::kMutex);
      base::ScopedHandle mutex(::CreateMutexExA(security.get(), MakeIpcInitedMutexName(own_type, in_global).c_str(),
                                                CREATE_MUTEX_INITIAL_OWNER,
                                                base::SharedObjectPeerAccess(base::SharedObjectKind::kMutex)));
      if (mutex) inited_mutexes_.push_back(std::move(mutex));
    }
  });
}

void IpcContext::Uninit(bool save_statistics) {
  std::call_once(uninit_once_, [&] {
    stopping_ = true;
    for (auto& receiver : receivers_) receiver->Stop();
    for (auto& receiver : receivers_) {
      if (!receiver->WaitEnded(kLoopEndWait) && own_type() == ClientType::kAssistant) {
        ::TerminateProcess(::GetCurrentProcess(), 0);
      }
    }
    receivers_.clear();  // bounded: a loop that has not ended by now is left behind
    // Handlers queued but not started are dropped; those running get a bounded wait.
    if (!pool_.Shutdown(drain_timeout_)) LOG("ipc shutdown: handlers still running after the wait");
    ipc::WaitForSentChunks(kSentChunksWaitMs);
    for (base::ScopedHandle& mutex : inited_mutexes_) ::ReleaseMutex(mutex.get());
    inited_mutexes_.clear();
    const auto monitor = quality_monitor();
    if (monitor && save_statistics) {
      monitor->SaveSendStats();
      monitor->SaveRecvStats();
    }
  });
}

bool IpcContext::Post(std::function<void()> job) { return pool_.Post(std::move(job)); }

bool IpcContext::WaitHandlersIdle(std::chrono::milliseconds timeout) { return pool_.WaitIdle(timeout); }

void IpcContext::OnReceived(std::shared_ptr<IpcPacket> packet, bool global) {
  if (const auto monitor = quality_monitor()) {
    // Counted before the filters, so the numbers a peer chooses must not choose the keys.
    const bool known = ClientTypeName(packet->from) != kUnknownClientName && packet->to == own_type() &&
                       (packet->msg_id == kQueryMsgId || msg_handler_->Handles(packet->msg_id));
    monitor->CountRecv(*packet, NowMicroseconds(), known);
  }
  if (observer_) observer_(*packet, global);
  msg_handler_->Dispatch(std::move(packet));
}

}  // namespace ipc

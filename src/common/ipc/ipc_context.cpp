#include "ipc/ipc_context.h"

#include <thread>

#include "base/system_helpers.h"
#include "ipc/sent_chunks.h"
#include "log/logger.h"

namespace ipc {
namespace {

constexpr uint32_t kReceiveTimeoutMs = 2000;
constexpr auto kLoopEndWait = std::chrono::seconds(4);
constexpr uint32_t kSentChunksWaitMs = 2000;
// A few workers suffice for the installer's traffic; the queue absorbs bursts of status messages.
constexpr size_t kHandlerWorkers = 4;
constexpr size_t kMaxQueuedHandlers = 256;

}  // namespace

IpcReceiver::IpcReceiver(IpcContext& owner, std::string name, bool global)
    : owner_(owner), name_(std::move(name)), global_(global) {}

IpcReceiver::~IpcReceiver() {
  if (loop_.valid()) loop_.wait();
  channel_.Disconnect();
  channel_.Close();
}

void IpcReceiver::Start() {
  channel_.Open(name_, global_);
  connected_ = channel_.Connect(true);
  loop_ = std::async(std::launch::async, [this] { Run(); });
}

bool IpcReceiver::WaitEnded(std::chrono::milliseconds timeout) {
  return !loop_.valid() || loop_.wait_for(timeout) == std::future_status::ready;
}

void IpcReceiver::Run() {
  while (!owner_.stopping()) {
    if (!connected_) {
      // A channel that could not be joined would make every receive return at once:
      // pause, then try to join again.
      for (int i = 0; i < 20 && !owner_.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (owner_.stopping()) break;
      if (!channel_.Open(name_, global_) || !(connected_ = channel_.Connect(true))) continue;
    }
    ShmMessage message = channel_.Recv(kReceiveTimeoutMs);
    if (owner_.stopping()) break;
    if (message.empty()) continue;
    auto packet = std::make_shared<IpcPacket>();
    try {
      *packet = ParseIpcPacket(message.CopyText());
    } catch (const std::exception& e) {
      ++owner_.dropped_;
      LOG("ipc packet on {} dropped ({} bytes): {}", name_, message.size(), e.what());
      continue;
    }
    owner_.OnReceived(std::move(packet), global_);
  }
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
  for (HANDLE mutex : inited_mutexes_) ::CloseHandle(mutex);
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
      }
      // Kept whatever the result: another process may already hold the name.
      HANDLE mutex = ::CreateMutexA(GetNullDaclSecurityAttributes(), TRUE,
                                    MakeIpcInitedMutexName(own_type, in_global).c_str());
      if (mutex) inited_mutexes_.push_back(mutex);
    }
  });
}

void IpcContext::Uninit(bool save_statistics) {
  std::call_once(uninit_once_, [&] {
    stopping_ = true;
    for (auto& receiver : receivers_) {
      if (!receiver->WaitEnded(kLoopEndWait) && own_type() == ClientType::kAssistant) {
        ::TerminateProcess(::GetCurrentProcess(), 0);
      }
    }
    receivers_.clear();
    // Handlers queued but not started are dropped; those running get a bounded wait.
    if (!pool_.Shutdown(drain_timeout_)) LOG("ipc shutdown: handlers still running after the wait");
    ipc::WaitForSentChunks(kSentChunksWaitMs);
    for (HANDLE mutex : inited_mutexes_) {
      ::ReleaseMutex(mutex);
      ::CloseHandle(mutex);
    }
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
  if (const auto monitor = quality_monitor()) monitor->CountRecv(*packet, NowMicroseconds());
  if (observer_) observer_(*packet, global);
  msg_handler_->Dispatch(std::move(packet));
}

}  // namespace ipc

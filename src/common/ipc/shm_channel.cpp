#include "ipc/shm_channel.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ipc/backoff.h"
#include "ipc/chunk_storage.h"
#include "ipc/message_limits.h"
#include "ipc/sent_chunks.h"
#include "ipc/shm_diag.h"

namespace ipc {
namespace {

constexpr int kSpinAttempts = 33;
constexpr size_t kMaxOwnSends = 1024;
constexpr size_t kReassemblyCleanup = 1024;
constexpr uint32_t kReassemblyDistance = 8192;

// The connection-id counter "__CA_CONN__" of the namespace of the first channel this process opens.
uint32_t NextConnectionId(bool global) {
  static std::once_flag once;
  static ShmHandle* counter = nullptr;
  std::call_once(once, [global] {
    counter = new ShmHandle(global);
    counter->Acquire("__CA_CONN__", sizeof(uint32_t));
  });
  if (!counter->valid()) return 0;
  return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(counter->address())).fetch_add(1);
}

// Fragments are joined per receiving thread; message ids restart per channel and namespace.
struct ReassemblyKey {
  std::string channel;
  uint32_t msg_id;
  bool operator==(const ReassemblyKey& other) const = default;
};
struct ReassemblyHash {
  size_t operator()(const ReassemblyKey& key) const {
    return std::hash<std::string>()(key.channel) * 31u + key.msg_id;
  }
};
struct Partial {
  uint64_t total = 0;
  uint64_t seq = 0;      // order of arrival of its first fragment
  uint64_t charged = 0;  // bytes counted against its channel's cap
  std::vector<uint8_t> bytes;  // filled so far; grows as fragments arrive
};
using ReassemblyMap = std::unordered_map<ReassemblyKey, Partial, ReassemblyHash>;

// What one channel's partial messages hold on this thread, oldest first.
struct ChannelHold {
  uint64_t bytes = 0;
  size_t live = 0;
  std::deque<std::pair<uint32_t, uint64_t>> order;  // (msg id, seq); stale pairs are skipped
};

struct Reassembly {
  ReassemblyMap map{8};
  std::unordered_map<std::string, ChannelHold> holds;
  uint64_t next_seq = 0;

  void Insert(const ReassemblyKey& key, Partial partial) {
    partial.seq = next_seq++;
    partial.charged = partial.bytes.capacity();
    ChannelHold& hold = holds[key.channel];
    hold.bytes += partial.charged;
    ++hold.live;
    hold.order.emplace_back(key.msg_id, partial.seq);
    map.emplace(key, std::move(partial));
    Enforce(key.channel);
  }
  void Recharge(const std::string& channel, Partial& partial) {
    const uint64_t now = partial.bytes.capacity();
    ChannelHold& hold = holds[channel];
    hold.bytes = hold.bytes - partial.charged + now;
    partial.charged = now;
    Enforce(channel);
  }
  void Forget(const ReassemblyKey& key, const Partial& partial) {
    auto found = holds.find(key.channel);
    if (found == holds.end()) return;
    found->second.bytes -= partial.charged;
    --found->second.live;
  }
  ReassemblyMap::iterator Erase(ReassemblyMap::iterator entry) {
    Forget(entry->first, entry->second);
    return map.erase(entry);
  }
  void EraseChannel(const std::string& channel) {
    std::erase_if(map, [&](const auto& entry) { return entry.first.channel == channel; });
    holds.erase(channel);
  }
  // Drops the oldest partial messages of the channel until its bytes are within the cap.
  void Enforce(const std::string& channel) {
    ChannelHold& hold = holds[channel];
    while (hold.bytes > kMaxReassemblyBytes && !hold.order.empty()) {
      const auto [msg_id, seq] = hold.order.front();
      hold.order.pop_front();
      auto found = map.find(ReassemblyKey{channel, msg_id});
      if (found == map.end() || found->second.seq != seq) continue;
      ReportPeerFault(PeerFault::kReassemblyOverflow,
                      "fail: recv, partial messages on %s exceed %llu bytes, the oldest are dropped\n",
                      channel.c_str(), static_cast<unsigned long long>(kMaxReassemblyBytes));
      Erase(found);
    }
    // Keep the order list from filling up with messages that completed long ago.
    if (hold.order.size() > 2 * hold.live + 64) {
      std::erase_if(hold.order, [&](const auto& pair) {
        auto found = map.find(ReassemblyKey{channel, pair.first});
        return found == map.end() || found->second.seq != pair.second;
      });
    }
  }
};

void WINAPI DeleteReassembly(void* state) { delete static_cast<Reassembly*>(state); }

// The state is held in a fiber-local slot whose callback frees it when the thread ends. A
// thread_local object with a destructor must not be used for it: with this toolchain such
// objects are destroyed after their storage was already freed, which corrupts the heap
// every time a receiving thread exits.
Reassembly& ThreadReassembly() {
  static const DWORD slot = ::FlsAlloc(&DeleteReassembly);
  thread_local Reassembly* unslotted = nullptr;  // no slot to be had: kept until the process ends
  if (unslotted) return *unslotted;
  auto* state = slot == FLS_OUT_OF_INDEXES ? nullptr : static_cast<Reassembly*>(::FlsGetValue(slot));
  if (!state) {
    state = new Reassembly;
    if (slot == FLS_OUT_OF_INDEXES || !::FlsSetValue(slot, state)) unslotted = state;
  }
  return *state;
}

void EraseChannel(const std::string& channel) { ThreadReassembly().EraseChannel(channel); }

void AppendUpTo(Partial& partial, const uint8_t* payload, uint64_t incoming) {
  const uint64_t filled = partial.bytes.size();
  const uint64_t end = std::min(partial.total, filled + incoming);
  if (end > filled) partial.bytes.insert(partial.bytes.end(), payload, payload + (end - filled));
}

uint16_t NewHolderToken() {
  static std::atomic<uint32_t> counter{::GetCurrentProcessId() * 2654435761u};
  for (;;) {
    uint32_t mixed = counter.fetch_add(0x9E3779B9u) ^ static_cast<uint32_t>(::GetTickCount64());
    mixed ^= mixed >> 16;
    mixed *= 0x85EBCA6Bu;
    mixed ^= mixed >> 13;
    const auto token = static_cast<uint16_t>(mixed);
    if (token != 0) return token;
  }
}

}  // namespace

ShmChannel::ShmChannel() : cancel_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  for (ShmWaiter* waiter : {&cc_, &wt_, &rd_}) waiter->SetCancel(cancel_.get());
}

bool ShmChannel::Open(const std::string& name, bool global) {
  std::lock_guard<std::recursive_mutex> lock(handles_mutex_);
  Close();
  open_ = true;
  name_ = name;
  global_ = global;
  connection_id_ = NextConnectionId(global);
  cc_.Open("__CC_CONN__" + name, global);
  wt_.Open("__WT_CONN__" + name, global);
  rd_.Open("__RD_CONN__" + name, global);
  if (interrupted_.load()) {
    for (ShmWaiter* waiter : {&cc_, &wt_, &rd_}) waiter->SetQuit();
  }
  acc_.Acquire("__AC_CONN__" + name, sizeof(uint32_t), global);
  if (queue_.Acquire(QueueSegmentName(name), kQueueSegmentSize, global) && !ShmRing::InitHead(queue())) {
    queue_.Release();  // its set-up lock stays taken: nothing in it can be trusted
  }
  return queue_.valid();
}

bool ShmChannel::QueueExists(const std::string& name, bool global) {
  ShmHandle queue;
  return queue.OpenExisting(QueueSegmentName(name), kQueueSegmentSize, global);
}

void ShmChannel::Interrupt() {
  interrupted_.store(true);
  // First the event: it cuts short any lock wait an Open or Close in progress is stuck in.
  if (cancel_) ::SetEvent(cancel_.get());
  std::lock_guard<std::recursive_mutex> lock(handles_mutex_);
  for (ShmWaiter* waiter : {&cc_, &wt_, &rd_}) {
    waiter->SetQuit();
    waiter->Broadcast();  // the lock waits end at once now that the event is set
  }
}

void ShmChannel::Close() {
  std::lock_guard<std::recursive_mutex> lock(handles_mutex_);
  if (!open_) return;
  Disconnect();
  queue_.Release();
  acc_.Release();
  cc_.Close();
  wt_.Close();
  rd_.Close();
  open_ = false;
  bit_ = 0;
  sender_ = false;
  own_sends_.clear();
}

uint32_t ShmChannel::connected() const {
  return queue_.valid() ? std::atomic_ref<uint32_t>(*ShmRing::ConnectionMask(queue())).load() : 0;
}

bool ShmChannel::TakeBit() {
  std::atomic_ref<uint32_t> mask(*ShmRing::ConnectionMask(queue()));
  uint32_t seen = mask.load();
  Backoff backoff;
  while (!mask.compare_exchange_weak(seen, seen | (seen + 1))) backoff.Wait();
  bit_ = (seen + 1) & ~seen;
  if (bit_ == 0) return false;
  rejoin_ = false;
  token_ = NewHolderToken();
  std::atomic_ref<uint16_t>(*ShmRing::HolderToken(queue(), bit_)).store(token_);
  cursor_ = std::atomic_ref<uint32_t>(*ShmRing::WriteCursor(queue())).load();
  // A handle that connects again must block in its waits again (unless it was interrupted).
  if (!interrupted_.load()) {
    cc_.ResetQuit();
    wt_.ResetQuit();
    rd_.ResetQuit();
  }
  return true;
}

bool ShmChannel::OwnsBit(uint32_t* resume) const {
  if (!queue_.valid() || bit_ == 0) return false;
  if ((connected() & bit_) == 0) return false;
  if (std::atomic_ref<uint16_t>(*ShmRing::HolderToken(queue(), bit_)).load() != token_) return false;
  if (resume) *resume = cursor_;
  if (!ShmRing::Overrun(queue(), cursor_)) return true;
  // Peers that write no token leave this handle's token behind when they strike it off, and
  // their receivers take the freed bit without one: the ring tells what the token cannot. A
  // forced push that struck this receiver wrote its slot without the bit, and a receiver that
  // took the bit since clears it from what it reads.
  const std::optional<uint32_t> oldest = ShmRing::OldestWaitingFor(queue(), bit_);
  if (oldest && resume) *resume = *oldest;
  return oldest.has_value();
}

void ShmChannel::DropToken() {
  uint16_t token = token_;
  std::atomic_ref<uint16_t>(*ShmRing::HolderToken(queue(), bit_)).compare_exchange_strong(token, 0);
}

bool ShmChannel::Connect(bool receiver) {
  if (!receiver) {
    rejoin_ = false;
    if (bit_ != 0) Disconnect();
    if (!queue_.valid()) return false;
    sender_ = true;
    return true;
  }
  if (!queue_.valid()) return false;
  if (bit_ == 0 && !TakeBit()) return false;
  cc_.Broadcast();
  return true;
}

void ShmChannel::Disconnect() {
  rejoin_ = false;
  bool cleared = false;
  if (queue_.valid() && bit_ != 0) {
    const uint32_t bit = bit_;
    // A bit this handle lost (a forced push dropped it) may have gone to another receiver
    // since: that one's bit is never cleared here.
    const bool owned = OwnsBit();
    DropToken();
    if (owned) std::atomic_ref<uint32_t>(*ShmRing::ConnectionMask(queue())).fetch_and(~bit);
    bit_ = 0;
    cleared = true;
  }
  for (ShmWaiter* waiter : {&cc_, &wt_, &rd_}) {
    waiter->SetQuit();
    waiter->Broadcast();
  }
  if (cleared) EraseChannel(ReassemblyKey());
}

std::string ShmChannel::ReassemblyKey() const { return (global_ ? "G|" : "L|") + name_; }

bool ShmChannel::PushSlot(const PushContext& context, int32_t remain, const void* data, size_t length, bool stored,
                          int32_t chunk_id) {
  SlotWrite write;
  write.sender = connection_id_;
  write.msg_id = context.msg_id;
  write.remain = remain;
  write.stored = stored;
  write.data = data;
  write.length = length;
  write.chunk_id = chunk_id;
  uint8_t* segment = queue();
  bool pushed = false;
  if (context.timeout_ms == 0) {
    pushed = ShmRing::Push(segment, write);
  } else {
    for (int attempt = 0; attempt < kSpinAttempts && !pushed; ++attempt) {
      pushed = ShmRing::Push(segment, write);
      if (!pushed) ::SwitchToThread();
    }
    if (!pushed) {
      const WaitResult waited = wt_.WaitFor(context.timeout_ms, [&] { return ShmRing::Push(segment, write); });
      // A handle disconnected while it waited has pushed nothing: that is no success.
      if (waited == WaitResult::kQuit) return false;
      pushed = waited == WaitResult::kDone;
    }
  }
  if (!pushed) {
    ShmDiag(DiagStream::kStdout, "force_push: msg_id = %zd, remain = %d, size = %zd\n",
            static_cast<ptrdiff_t>(context.msg_id), remain, static_cast<ptrdiff_t>(length));
    if (!segment || !ShmRing::ForcePush(segment, write)) return false;
  }
  rd_.Broadcast();
  return true;
}

bool ShmChannel::Send(uint32_t timeout_ms, const void* data, size_t size) {
  if (!data || size == 0) {
    ShmDiag(DiagStream::kStderr, "fail: send(%p, %zd)\n", data, static_cast<ptrdiff_t>(size));
    return false;
  }
  if (!open_) {
    ShmDiag(DiagStream::kStderr, "fail: send, queue_of(h) == nullptr\n");
    return false;
  }
  if (!queue_.valid()) {
    ShmDiag(DiagStream::kStderr, "fail: send, queue_of(h)->elems() == nullptr\n");
    return false;
  }
  if (size > kMaxMessageSize) {
    ShmDiag(DiagStream::kStderr, "fail: send, size = %zd exceeds %zd\n", static_cast<ptrdiff_t>(size),
            static_cast<ptrdiff_t>(kMaxMessageSize));
    return false;
  }
  sender_ = true;
  const uint32_t receivers = connected();
  if (receivers == 0) {
    ShmDiag(DiagStream::kStderr, "%s", kNoReceiverDiag);
    return false;
  }
  if (!acc_.valid()) {
    ShmDiag(DiagStream::kStderr, "fail: send, info_of(h)->acc() == nullptr\n");
    return false;
  }
  const PushContext context{timeout_ms, std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(acc_.address())).fetch_add(1)};
  own_sends_.push_back(context.msg_id);
  if (own_sends_.size() > kMaxOwnSends) own_sends_.pop_front();

  const auto* bytes = static_cast<const uint8_t*>(data);
  const int64_t total = static_cast<int64_t>(size);
  const int64_t payload = static_cast<int64_t>(kPayloadSize);
  if (size > kPayloadSize) {
    const ChunkRef chunk = acquire_storage(size, receivers);
    if (chunk.data) {
      std::memcpy(chunk.data, bytes, size);
      RememberSentChunk(chunk.id, size, name_, global_);
      return PushSlot(context, static_cast<int32_t>(total - payload), nullptr, 0, true, chunk.id);
    }
  }
  const int64_t whole = total / payload;
  for (int64_t i = 0; i < whole; ++i) {
    if (!PushSlot(context, static_cast<int32_t>(total - payload - payload * i), bytes + payload * i, kPayloadSize,
                  false, 0)) {
      return false;
    }
  }
  const int64_t rest = total - payload * whole;
  if (rest > 0) {
    return PushSlot(context, static_cast<int32_t>(rest - payload), bytes + payload * whole,
                    static_cast<size_t>(rest), false, 0);
  }
  return true;
}

bool ShmChannel::Rejoin() {
  if (interrupted_.load() || !TakeBit()) return false;
  cc_.Broadcast();
  return true;
}

std::optional<SlotCopy> ShmChannel::PopOrRejoin() {
  if (bit_ == 0 && !(rejoin_ && Rejoin())) return std::nullopt;
  std::optional<SlotCopy> slot = ShmRing::Pop(queue(), bit_, &cursor_);
  if (slot) return slot;
  uint32_t resume = cursor_;
  if (OwnsBit(&resume)) {
    if (resume == cursor_) return std::nullopt;  // nothing new yet
    // After another receiver's forced push, writers in the new epoch overwrote slots this one
    // had not read yet: it is still connected, so it keeps its place and reads on from the
    // oldest slot kept. Fragments of the lost slots' messages can no longer be joined.
    ShmDiag(DiagStream::kStderr, "recv: receiver %u fell a lap behind on %s, %u slots lost, reading on\n", bit_,
            name_.c_str(), resume - cursor_);
    cursor_ = resume;
    EraseChannel(ReassemblyKey());
    return ShmRing::Pop(queue(), bit_, &cursor_);
  }
  // A forced push that found this receiver lagging struck it off the channel; its cursor
  // never matches again. Join afresh so the rest of the run still hears new messages. The
  // bit alone does not tell: another receiver may have taken it since, so the token and the
  // ring decide, and the lost bit is left as it is. With every place taken, the next receives
  // try again.
  ShmDiag(DiagStream::kStderr, "recv: receiver %u was dropped from %s, connecting again\n", bit_, name_.c_str());
  DropToken();
  bit_ = 0;
  EraseChannel(ReassemblyKey());
  rejoin_ = true;
  if (!Rejoin() && !interrupted_.load()) {
    ShmDiag(DiagStream::kStderr, "recv: no receiver place is free on %s, joining when one is\n", name_.c_str());
  }
  return std::nullopt;
}

bool ShmChannel::IsOwnSend(const SlotCopy& slot) {
  if (!acc_.valid() || slot.sender != connection_id_) return false;
  auto found = std::find(own_sends_.begin(), own_sends_.end(), slot.msg_id);
  if (found == own_sends_.end()) return false;
  if (slot.remain <= 0 || slot.stored) own_sends_.erase(found);
  return true;
}

ShmMessage ShmChannel::Recv(uint32_t timeout_ms) {
  if (!open_ || !queue_.valid()) {
    ShmDiag(DiagStream::kStderr, "fail: recv, queue_of(h) == nullptr\n");
    return {};
  }
  // The time asked bounds the whole receive: fragments, own sends and unreadable slots loop
  // here, and each pass waits only for what is left of it.
  const ULONGLONG start = ::GetTickCount64();
  const auto left = [&]() -> uint32_t {
    if (timeout_ms == kInfinite) return kInfinite;
    const ULONGLONG waited = ::GetTickCount64() - start;
    return waited >= timeout_ms ? 0 : static_cast<uint32_t>(timeout_ms - waited);
  };
  // Every pass looks at the interrupt: a peer that writes one slot that completes nothing per
  // wait would otherwise keep the receive going.
  for (;;) {
    // A receiver struck off with no place to join again waits like one that has nothing to read:
    // returning at once would leave its caller's loop spinning.
    const auto joined_or_joining = [this] { return bit_ != 0 || rejoin_; };
    if (!joined_or_joining() || interrupted_.load()) return {};
    std::optional<SlotCopy> slot;
    if (timeout_ms == 0) {
      slot = PopOrRejoin();
    } else {
      for (int attempt = 0; attempt < kSpinAttempts && !slot && !interrupted_.load(); ++attempt) {
        slot = PopOrRejoin();
        if (!slot) ::SwitchToThread();
      }
      if (!slot && joined_or_joining() && !interrupted_.load()) {
        rd_.WaitFor(left(), [&] {
          slot = PopOrRejoin();
          return slot.has_value();
        });
      }
    }
    if (!slot || interrupted_.load()) return {};
    wt_.Broadcast();
    if (IsOwnSend(*slot)) continue;

    const int64_t n = static_cast<int64_t>(slot->remain) + static_cast<int64_t>(kPayloadSize);
    if (n <= 0) {
      ShmDiag(DiagStream::kStderr, "fail: recv, r_size = %d\n", static_cast<int>(n));
      return {};
    }
    if (static_cast<uint64_t>(n) > kMaxMessageSize) {
      ReportPeerFault(PeerFault::kSizeTooLarge, "fail: recv, r_size = %lld exceeds the limit, message dropped\n",
                      static_cast<long long>(n));
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(n);
    if (slot->stored) {
      const int32_t id = slot->chunk_id();
      void* data = find_storage(id, size);
      if (data) return ShmMessage::Stored(static_cast<const uint8_t*>(data), size, id, connected(), bit_);
      if (id < static_cast<int32_t>(kChunkCount)) {  // ids beyond the storage were reported once
        ShmDiag(DiagStream::kStdout, "fail: shm::handle for large message. msg_id: %zd, buf_id: %zd, size: %zd\n",
                static_cast<ptrdiff_t>(slot->msg_id), static_cast<ptrdiff_t>(id), static_cast<ptrdiff_t>(size));
      }
      continue;
    }

    Reassembly& reassembly = ThreadReassembly();
    ReassemblyMap& map = reassembly.map;
    const ipc::ReassemblyKey key{ReassemblyKey(), slot->msg_id};
    auto found = map.find(key);
    if (found == map.end()) {
      if (size <= kPayloadSize) return ShmMessage::Owned(std::vector<uint8_t>(slot->payload, slot->payload + size));
      if (map.size() > kReassemblyCleanup) {
        for (auto entry = map.begin(); entry != map.end();) {
          const uint32_t ahead = entry->first.msg_id - key.msg_id;
          const uint32_t behind = key.msg_id - entry->first.msg_id;
          if (entry->first.channel == key.channel && std::min(ahead, behind) > kReassemblyDistance) {
            entry = reassembly.Erase(entry);
          } else {
            ++entry;
          }
        }
      }
      Partial partial;
      partial.total = size;
      partial.bytes.reserve(static_cast<size_t>(std::min<uint64_t>(size, 64 * 1024)));
      partial.bytes.assign(slot->payload, slot->payload + kPayloadSize);
      reassembly.Insert(key, std::move(partial));
      continue;
    }
    Partial& partial = found->second;
    if (slot->remain > 0) {
      AppendUpTo(partial, slot->payload, kPayloadSize);
      reassembly.Recharge(key.channel, partial);  // may drop this very entry: not used after
      continue;
    }
    AppendUpTo(partial, slot->payload, size);
    std::vector<uint8_t> bytes = std::move(partial.bytes);
    bytes.resize(static_cast<size_t>(partial.total));
    reassembly.Erase(found);
    return ShmMessage::Owned(std::move(bytes));
  }
}

}  // namespace ipc

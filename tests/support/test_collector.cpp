/*
 * A loopback collector for tests. Its acceptor thread queues each connection for a pool of worker
 * threads. A worker serves the connection according to the Answer that is current when it starts:
 * it reads the frame, decodes it through Decode, records it, and replies, holds, trickles or
 * resets. All shared state sits in Impl under one mutex. Waiters register a predicate and are
 * woken only when it holds. Stop sets the stopping flag, closes the listener, and joins the
 * acceptor before any worker.
 */
#include "test_collector.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/process_winsock.h"
#include "base/system_helpers.h"
#include "report/protocol/frame.h"
#include "scratch.h"

namespace test {

namespace {

// Same upward search as for the certificates, looking for collector.key below
// CORVANE_TEST_COLLECTOR_KEY_REL.
std::filesystem::path KeyFolder() {
  const std::filesystem::path start = std::filesystem::path(GetExePath()).parent_path();
  std::error_code ec;
  for (auto dir = start; !dir.empty(); dir = dir.parent_path()) {
    const auto candidate = dir / CORVANE_TEST_COLLECTOR_KEY_REL;
    if (std::filesystem::exists(candidate / "collector.key", ec)) return candidate;
    if (dir == dir.parent_path()) break;
  }
  throw std::runtime_error("test collector key not found above " + start.string());
}

std::string Base64Decode(const std::string& text) {
  // EVP_DecodeBlock needs whole 4-character groups, so empty input or any other length gives an
  // empty result.
  if (text.empty() || text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t length = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is taken off for each trailing '='.
  // For example, "QQ==" decodes as 3 bytes and is cut to 1.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;
  out.resize(length);
  return out;
}

// The collector's private key, read and parsed once: a collector does not reload its key for
// every upload, and doing so here made the delivery benchmark measure this stand-in.
EVP_PKEY* CollectorPrivateKey() {
  // The key is parsed once, on first use, with thread-safe static initialization. If parsing
  // fails, null is kept and every later unwrap fails.
  static EVP_PKEY* const key = [] {
    const std::string pem = ReadFileBytes(KeyFolder() / "collector.key");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* parsed = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return parsed;
  }();
  return key;
}

// The session key inside a "lum_key" header, unwrapped with the test private key.
std::string UnwrapSessionKey(const std::string& header) {
  const std::string cipher = Base64Decode(header);
  EVP_PKEY* key = CollectorPrivateKey();
  EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  // On input, length is the buffer's capacity; EVP_PKEY_decrypt replaces it with the plaintext
  // size.
  std::string plain(256, '\0');
  size_t length = plain.size();
  const bool ok = ctx && !cipher.empty() && EVP_PKEY_decrypt_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length,
                                   reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  plain.resize(length);
  return plain;
}

std::string FrameFields(const tavrix::TagStruct& package) {
  tavrix::TagStream fields;
  package.WriteTo(fields);
  // The declared length counts the two length bytes and the two-byte trailer. For example, 100
  // field bytes give 104, written as the bytes 0x00 and 0x68.
  const size_t total = fields.buffer().length() + 4;
  std::string frame{static_cast<char>(total >> 8), static_cast<char>(total & 0xFF)};
  frame += fields.buffer().view();
  frame += "\r\n";
  return frame;
}

// Entries of a map as the reader keeps them (encoded fields), back to plain text.
std::vector<std::pair<std::string, std::string>> PlainEntries(const tavrix::StringMap& map) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int32_t i = 0; i < map.count(); ++i) {
    std::string key, value;
    tavrix::TagStream k(map.keys.at(i)), v(map.values.at(i));
    k.ReadString(key, 0, true);
    v.ReadString(value, 1, true);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Windows Sockets as the program holds them: started once for the process and never ended, so
// that no collector's start or stop can end them under the code it tests.
struct WinsockUse {
  // A failed start throws, so the Impl, and with it the collector, is never built.
  WinsockUse() {
    if (base::StartWinsockForProcess() != 0) throw std::runtime_error("WSAStartup failed");
  }
};

}  // namespace

std::string TestCollectorPublicKey() { return ReadFileBytes(KeyFolder() / "collector_public.pem"); }

// Each step that fails records where it stopped and returns, keeping whatever was filled in before
// it.
ReceivedUpload TestCollector::Decode(const std::string& frame) {
  ReceivedUpload upload;
  upload.frame = frame;
  if (frame.size() < 4) {
    upload.error = "short frame";
    return upload;
  }
  // The first two bytes, read big-endian, must equal the frame's full size.
  const size_t declared = size_t(uint8_t(frame[0])) << 8 | uint8_t(frame[1]);
  if (declared != frame.size() || frame.compare(frame.size() - 2, 2, "\r\n") != 0) {
    upload.error = "bad length or trailer";
    return upload;
  }
  tavrix::SocketRequestPackage socket;
  // Parsing covers only the fields between the length bytes and the trailer. Leftover bytes count
  // as an error.
  tavrix::TagStream in(std::string_view(frame).substr(2, frame.size() - 4));
  if (socket.ReadFrom(in) != tavrix::kTagOk || in.remaining() != 0) {
    upload.error = std::string("socket package: ") + in.error();
    return upload;
  }
  upload.attributes = PlainEntries(socket.attributes);
  for (const auto& [key, value] : upload.attributes) {
    // When "lum_key" appears more than once, the last one wins.
    if (key == "lum_key") upload.session_key = UnwrapSessionKey(value);
  }
  if (upload.session_key.size() != tavrix::kSessionKeyLength) {
    upload.error = "lum_key does not unwrap";
    return upload;
  }
  auto plain = tavrix::DecryptAndInflate(socket.body, upload.session_key);
  if (!plain) {
    upload.error = "body does not decrypt";
    return upload;
  }
  upload.request_fields = *plain;
  tavrix::TagStream request(*plain);
  if (upload.package.ReadFrom(request) != tavrix::kTagOk || request.remaining() != 0) {
    upload.error = std::string("request package: ") + request.error();
    return upload;
  }
  // Only a package that carries exactly one event is accepted.
  if (upload.package.events.count() != 1) {
    upload.error = "not one event";
    return upload;
  }
  tavrix::TagStream event(upload.package.events.at(0));
  if (event.ReadStruct(upload.event) != tavrix::kTagOk) {
    upload.error = std::string("event record: ") + event.error();
    return upload;
  }
  upload.params = PlainEntries(upload.event.params);
  upload.decoded = true;
  return upload;
}

// Builds the layers from the inside out. The response struct becomes the "detail" attribute, the
// attributes become the envelope's block, and the envelope is compressed and encrypted into the
// socket package's body. If encryption fails, the body is left empty.
std::string TestCollector::MakeReply(int32_t result, const std::string& session_key) {
  tavrix::ResponsePackage response;
  response.result = result;
  response.text1 = result == tavrix::kCollectorRefused ? "refused" : "ok";
  response.number = 1;
  tavrix::TagStream detail;
  detail.WriteStruct(response);
  tavrix::AttributeMap attributes;
  attributes.entries = {{"trace", "t-1"}, {"detail", detail.buffer().str()}};
  tavrix::TagStream block;
  attributes.WriteTo(block);
  tavrix::ResponseEnvelope envelope;
  envelope.attribute_block = block.buffer().str();
  tavrix::TagStream plain;
  envelope.WriteTo(plain);
  tavrix::SocketResponsePackage socket;
  socket.attributes.Add("cmd", "response_v2");
  socket.body = tavrix::CompressAndEncrypt(plain.buffer().view(), session_key).value_or("");
  return FrameFields(socket);
}

struct TestCollector::Impl {
  WinsockUse winsock;
  SOCKET listener = INVALID_SOCKET;
  uint16_t port = 0;
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  // Held connections wait here for their release or the stop.
  mutable std::condition_variable changed;
  // Idle workers wait here for an accepted connection.
  std::condition_variable work;
  // A thread in one of the Wait calls, woken only once its condition holds: a benchmark waiting
  // for thousands of uploads must not be woken (and take the lock from the workers) at each one.
  struct Waiter {
    std::function<bool()> done;
    std::condition_variable wake;
  };
  // Points to Waiter objects on the stacks of threads inside Wait; each one is removed before its
  // Wait returns.
  mutable std::list<Waiter*> waiters;
  Answer answer = Answer::kAccept;
  int32_t result = 0;
  std::vector<ReceivedUpload> uploads;
  // Counts every accepted connection, including ones that are then reset or closed during Stop.
  size_t connections = 0;
  size_t delayed = 0;
  size_t resets_after_request = 0;
  // ReleaseDelayed bumps this. A held connection compares it with the value it saw when it started
  // to hold.
  uint64_t release_generation = 0;
  // Accepted connections wait here for an idle worker; a new worker starts only when none is
  // idle, so held (delayed) connections never block others, and a busy run reuses threads
  // instead of starting one per upload.
  std::deque<SOCKET> pending;
  size_t idle = 0;
  std::vector<std::thread> workers;

  void Serve(SOCKET client);
  // Waits until the whole frame the client declared has arrived, without reading it.
  bool PeekWholeFrame(SOCKET client) const;
  void AcceptLoop();
  void WorkerLoop();
  // Under the lock, after any change a waiter may be waiting for.
  void NotifyWaiters() const {
    for (Waiter* waiter : waiters) {
      if (waiter->done()) waiter->wake.notify_one();
    }
  }
  // NotifyWaiters only signals when the predicate is true. The predicate is checked again under
  // the lock, so a timeout still reports whether the condition held.
  bool Wait(std::chrono::milliseconds timeout, std::function<bool()> done) const {
    std::unique_lock<std::mutex> lock(mutex);
    Waiter waiter{std::move(done), {}};
    waiters.push_back(&waiter);
    const bool met = waiter.wake.wait_for(lock, timeout, waiter.done);
    waiters.remove(&waiter);
    return met;
  }
};

void TestCollector::Impl::AcceptLoop() {
  for (;;) {
    SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;  // the listener was closed
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) {
      closesocket(client);
      return;
    }
    ++connections;
    pending.push_back(client);
    // A new worker starts when the queue outgrows the idle workers. For example, with one idle
    // worker and two connections queued, a thread is added; with two idle workers, one is notified
    // instead.
    if (pending.size() > idle) {
      workers.emplace_back([this] { WorkerLoop(); });
    } else {
      work.notify_one();
    }
    NotifyWaiters();
  }
}

void TestCollector::Impl::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    // Idle only counts a worker while it is blocked waiting for work.
    ++idle;
    work.wait(lock, [&] { return stopping || !pending.empty(); });
    --idle;
    if (stopping) {
      // Connections still queued at stop are closed unserved.
      for (SOCKET client : pending) closesocket(client);
      pending.clear();
      return;
    }
    const SOCKET client = pending.front();
    pending.pop_front();
    // The lock is released while serving, so the acceptor and other workers keep going during a
    // long or held connection.
    lock.unlock();
    Serve(client);
    lock.lock();
  }
}

bool TestCollector::Impl::PeekWholeFrame(SOCKET client) const {
  // The frame's first two bytes give its whole length; the data stays unread, so the close
  // that follows resets the connection.
  std::string buffer(size_t{1} << 16, '\0');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool whole = false;
  while (!whole) {
    // Polls every 2 ms and gives up after 10 s, on stop, or when the peer closes or fails.
    if (stopping || std::chrono::steady_clock::now() >= deadline) return false;
    const int n = recv(client, buffer.data(), static_cast<int>(buffer.size()), MSG_PEEK);
    if (n <= 0) return false;
    // Whole once the peeked bytes reach the length declared in the first two bytes.
    whole = n >= 2 && static_cast<size_t>(n) >= (size_t(uint8_t(buffer[0])) << 8 | uint8_t(buffer[1]));
    if (!whole) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void TestCollector::Impl::Serve(SOCKET client) {
  Answer mode;
  int32_t reply_result;
  {
    std::lock_guard<std::mutex> lock(mutex);
    mode = answer;
    // The answer is captured once per connection; a SetAnswer that comes after this does not
    // change how it is served.
    reply_result = mode == Answer::kRefuse ? tavrix::kCollectorRefused : result;
  }
  const auto reset = [client] {
    // A linger of zero seconds makes closesocket abort with a reset instead of a graceful close.
    linger abort_close{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_close), sizeof(abort_close));
    closesocket(client);
  };
  if (mode == Answer::kClose) {
    reset();
    return;
  }
  const DWORD receive_timeout = 10000;
  // A client that never ends its request can block a worker for at most 10 s per recv.
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receive_timeout), sizeof(receive_timeout));
  if (mode == Answer::kResetAfterRequest) {
    const bool whole = PeekWholeFrame(client);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (whole) ++resets_after_request;
      NotifyWaiters();
    }
    reset();
    return;
  }
  std::string frame;
  char buffer[4096];
  for (;;) {
    const int n = recv(client, buffer, sizeof(buffer), 0);
    // Reading stops when the client ends its sending side, errors, or times out. The 1 MiB check
    // comes before appending, so the frame can go up to 4096 bytes over it.
    if (n <= 0 || frame.size() > (1u << 20)) break;
    frame.append(buffer, static_cast<size_t>(n));
  }
  ReceivedUpload upload = Decode(frame);
  std::string reply;
  switch (mode) {
    case Answer::kAccept:
    case Answer::kRefuse:
      // When no 16-byte session key was unwrapped, the reply is protected with a key of sixteen
      // '0' characters.
      reply = MakeReply(reply_result, upload.session_key.size() == 16 ? upload.session_key : "0000000000000000");
      break;
    case Answer::kGarbage:
      // Framed bytes that do not decode as a reply package.
      reply = std::string("\x00\x17not a reply at all!\r\n", 23);
      break;
    case Answer::kOversized:
      reply = std::string(70 * 1024, 'o');
      break;
    // kEmpty, kDelay and kTrickle leave the reply empty; kEmpty then just closes.
    default:
      break;
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The upload is recorded before any hold, so WaitForUploads also counts connections that are
    // still being held.
    uploads.push_back(std::move(upload));
    NotifyWaiters();
    if (mode == Answer::kDelay) {
      ++delayed;
      NotifyWaiters();
      // Only a ReleaseDelayed that comes after this point frees the connection; a connection held
      // later waits for the next release.
      const uint64_t generation = release_generation;
      changed.wait(lock, [&] { return stopping || release_generation != generation; });
      --delayed;
    }
    if (mode == Answer::kTrickle) {
      ++delayed;
      NotifyWaiters();
      while (!stopping) {
        lock.unlock();
        const int n = send(client, "t", 1, 0);
        lock.lock();
        // One byte goes out every 2 s until a send fails or stop is set.
        if (n <= 0 || changed.wait_for(lock, std::chrono::seconds(2), [&] { return stopping.load(); })) break;
      }
      --delayed;
      NotifyWaiters();
      lock.unlock();
      closesocket(client);
      return;
    }
  }
  size_t sent = 0;
  while (sent < reply.size()) {
    const int n = send(client, reply.data() + sent, static_cast<int>(reply.size() - sent), 0);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Shutting down the sending side lets the client read the end of the reply before the socket
  // closes.
  shutdown(client, SD_SEND);
  closesocket(client);
}

TestCollector::TestCollector(Answer answer) : impl_(std::make_unique<Impl>()) {
  // Unwrapping a session key draws on OpenSSL's generator, which seeds itself from the machine
  // registry on first use: seed it now, before a test redirects the registry.
  unsigned char seed;
  if (RAND_bytes(&seed, 1) != 1) throw std::runtime_error("collector: no random source");
  impl_->answer = answer;
  impl_->listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (impl_->listener == INVALID_SOCKET) throw std::runtime_error("collector socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof(address);
  // Binding to port 0 lets the system pick a port, which getsockname then reads back.
  if (bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(impl_->listener, 16) != 0 ||
      getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(impl_->listener);
    throw std::runtime_error("collector listen failed");
  }
  impl_->port = ntohs(address.sin_port);
  // The acceptor holds a raw Impl pointer; Stop joins it before impl_ can be destroyed.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
}

TestCollector::~TestCollector() { Stop(); }

uint16_t TestCollector::port() const { return impl_->port; }

void TestCollector::SetAnswer(Answer answer, int32_t result) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->answer = answer;
  impl_->result = result;
}

std::vector<ReceivedUpload> TestCollector::uploads() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->uploads;
}

size_t TestCollector::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->connections;
}

bool TestCollector::WaitForConnections(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->Wait(timeout, [impl = impl_.get(), count] { return impl->connections >= count; });
}

bool TestCollector::WaitForUploads(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->Wait(timeout, [impl = impl_.get(), count] { return impl->uploads.size() >= count; });
}

size_t TestCollector::resets_after_request() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->resets_after_request;
}

size_t TestCollector::delayed() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->delayed;
}

bool TestCollector::WaitForDelayed(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->Wait(timeout, [impl = impl_.get(), count] { return impl->delayed >= count; });
}

void TestCollector::ReleaseDelayed() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ++impl_->release_generation;
  impl_->changed.notify_all();
}

void TestCollector::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Only the first call does the work, so an explicit Stop followed by the destructor is fine.
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->changed.notify_all();
    impl_->work.notify_all();
  }
  // Closing the listener makes the blocked accept fail, which ends AcceptLoop.
  closesocket(impl_->listener);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The workers are taken only after the acceptor has been joined, so no new worker can be added
    // after the swap.
    workers.swap(impl_->workers);
  }
  for (auto& worker : workers) worker.join();
}

}  // namespace test

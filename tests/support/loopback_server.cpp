#include "loopback_server.h"

#include <httplib.h>
// After the library: it brings the sockets headers in the order they need.
#include <iphlpapi.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/process_winsock.h"
#include "base/system_helpers.h"
#include "scratch.h"
#include "test_certs.h"

namespace test {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The library adds the peer's and its own address to the headers; they were never sent.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

HttpRequest ToRecord(const httplib::Request& req) {
  HttpRequest record;
  record.method = req.method;
  record.target = req.target;
  record.path = req.path;
  for (const auto& [name, value] : req.headers) {
    if (!IsPseudoHeader(name)) record.headers.emplace_back(name, value);
  }
  record.body = req.body;
  return record;
}

struct ByteRange {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  size_t offset = 0;
  size_t length = 0;
};

bool ParseNumber(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One "bytes=" range against a body of `size` bytes. Anything this server does not serve as a
// part (several ranges, bad syntax) is answered with the whole body, as a server may.
ByteRange ParseRange(std::string_view header, size_t size) {
  ByteRange whole{ByteRange::kWhole, 0, size};
  header = Trim(header);
  if (header.size() < 6 || !EqualNoCase(header.substr(0, 6), "bytes=")) return whole;
  const std::string_view spec = Trim(header.substr(6));
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
  const std::string_view first_text = Trim(spec.substr(0, dash));
  const std::string_view last_text = Trim(spec.substr(dash + 1));
  uint64_t first = 0, last = 0;
  if (first_text.empty()) {  // the last N bytes
    if (!ParseNumber(last_text, last)) return whole;
    if (last == 0 || size == 0) return {ByteRange::kUnsatisfiable, 0, 0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(last, size));
    return {ByteRange::kPart, size - n, n};
  }
  if (!ParseNumber(first_text, first)) return whole;
  if (last_text.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!ParseNumber(last_text, last) || last < first) {
    return whole;
  }
  if (first >= size) return {ByteRange::kUnsatisfiable, 0, 0};
  last = std::min<uint64_t>(last, size - 1);
  return {ByteRange::kPart, static_cast<size_t>(first), static_cast<size_t>(last - first + 1)};
}

// Set while a request is answered through Serve, so the library's own answers (malformed
// requests) are recorded from its logger instead.
thread_local bool served_here = false;

// Whether the connection this worker serves has had its request recorded yet. The library
// answers a malformed request itself and only then calls the logger, so the client can hold
// the answer before the record exists; readers wait for such connections.
struct ConnectionState {
  bool recorded = false;
};
thread_local ConnectionState* current_connection = nullptr;

// With a zero linger time the close that follows is abortive: a reset, and whatever is still
// unsent is dropped. The library closes the connection once the answer's provider fails.
// Returns 0, or the socket error that left the close a graceful one.
int ResetOnClose(SOCKET socket) {
  if (socket == INVALID_SOCKET) return WSAENOTSOCK;
  const LINGER linger{1, 0};
  const int set = ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&linger), sizeof(linger));
  return set == 0 ? 0 : ::WSAGetLastError();
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualNoCase(key, name)) return value;
  }
  return {};
}

bool HttpRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualNoCase(h.first, name); });
}

struct LoopbackServer::Impl {
  Transport transport = Transport::kHttp;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // records, stalls, releases, stop
  std::map<std::pair<std::string, std::string>, HttpHandler> routes;
  std::map<std::string, HttpFaults> faults;
  std::map<std::string, size_t> answered;  // per path, for status sequences
  std::vector<HttpRequest> records;
  size_t stalled = 0;
  size_t hangups = 0;  // bodies whose client closed the connection before taking them whole
  size_t unrecorded_connections = 0;  // accepted, request not recorded, not yet ended
  size_t accepted_connections = 0;
  size_t open_connections = 0;  // accepted and not yet ended
  uint64_t releases = 0;
  uint64_t resets = 0;
  bool stopping = false;
  bool stopped = false;

  void Record(HttpRequest record) {
    std::lock_guard lock(mutex);
    records.push_back(std::move(record));
    MarkRecordedLocked();
    changed.notify_all();
  }

  // Under `mutex`.
  void MarkRecordedLocked() {
    if (current_connection && !current_connection->recorded) {
      current_connection->recorded = true;
      --unrecorded_connections;
    }
  }

  // Every connection accepted so far has its request recorded, or has ended without one.
  void WaitForRecordsLocked(std::unique_lock<std::mutex>& lock) const {
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return unrecorded_connections == 0 || stopping; });
  }

  enum class HoldEnd {
    kGoOn,        // released, ran out or the server stops: the answer goes on
    kClientGone,  // `client_gone` found the client gone: counts as a hang-up
    kReset,       // ResetStalls: the connection ends with a reset
  };

  // `client_gone`, when given, is looked at every few milliseconds.
  HoldEnd Hold(const Stall& stall, const std::function<bool()>& client_gone = nullptr) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kLookInterval = std::chrono::milliseconds(10);
    std::unique_lock lock(mutex);
    const uint64_t release_generation = releases;
    const uint64_t reset_generation = resets;
    ++stalled;
    changed.notify_all();
    auto over = [&] { return stopping || releases != release_generation || resets != reset_generation; };
    const bool until_released = stall.max_wait == Stall::kUntilReleased;
    bool gone = false;
    if (!client_gone) {
      if (until_released) {
        changed.wait(lock, over);
      } else {
        changed.wait_for(lock, stall.max_wait, over);
      }
    } else {
      const Clock::time_point deadline = until_released ? Clock::time_point::max() : Clock::now() + stall.max_wait;
      while (!over() && Clock::now() < deadline) {
        changed.wait_until(lock, std::min(deadline, Clock::now() + kLookInterval), over);
        if (over()) break;
        lock.unlock();
        gone = client_gone();
        lock.lock();
        if (gone) break;
      }
    }
    --stalled;
    if (gone) ++hangups;
    changed.notify_all();
    if (gone) return HoldEnd::kClientGone;
    return resets != reset_generation && !stopping ? HoldEnd::kReset : HoldEnd::kGoOn;
  }

  // The connection then closes without a reset; the test that asked for one sees it still open.
  static void NoteFailedReset(int error) {
    std::fprintf(stderr, "loopback server: no reset for a held connection: SO_LINGER failed with error %d\n", error);
  }

  void NoteHangup() {
    std::lock_guard lock(mutex);
    ++hangups;
    changed.notify_all();
  }

  void Serve(const httplib::Request& req, httplib::Response& res);
};

void LoopbackServer::Impl::Serve(const httplib::Request& req, httplib::Response& res) {
  served_here = true;
  // Ranges are answered below; the library must not slice or re-type the answer again.
  const_cast<httplib::Request&>(req).ranges.clear();

  HttpRequest record = ToRecord(req);
  const bool is_head = req.method == "HEAD";
  HttpFaults fault;
  HttpHandler handler;
  int sequenced = 0;
  {
    std::lock_guard lock(mutex);
    records.push_back(record);
    MarkRecordedLocked();
    changed.notify_all();
    if (auto it = faults.find(req.path); it != faults.end()) {
      fault = it->second;
      const size_t turn = answered[req.path]++;
      if (turn < fault.statuses.size()) sequenced = fault.statuses[turn];
    }
    auto route = routes.find({is_head ? std::string("GET") : req.method, req.path});
    if (route != routes.end()) handler = route->second;
  }

  HttpReply reply;
  if (is_head && fault.no_head) {
    reply = {405, "", "text/plain", {{"Allow", "GET"}}};
  } else if (sequenced != 0 && sequenced != 200) {
    reply = {sequenced, "status " + std::to_string(sequenced) + "\n", "text/plain", {}};
  } else if (handler) {
    reply = handler(record);
  } else {
    reply = {404, "not found\n", "text/plain", {}};
  }

  auto body = reply.shared_body ? reply.shared_body : std::make_shared<const std::string>(std::move(reply.body));
  ByteRange range{ByteRange::kWhole, 0, body->size()};
  int status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
  const bool no_range = fault.no_range || fault.unannounced_bytes;
  if (status == 200 && (is_head || req.method == "GET")) {
    res.set_header("Accept-Ranges", no_range ? "none" : "bytes");
    if (!no_range && req.has_header("Range")) {
      range = ParseRange(req.get_header_value("Range"), body->size());
      const std::string size = std::to_string(body->size());
      if (range.kind == ByteRange::kPart) {
        status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(range.offset) + "-" +
                                            std::to_string(range.offset + range.length - 1) + "/" + size);
      } else if (range.kind == ByteRange::kUnsatisfiable) {
        status = 416;
        res.set_header("Content-Range", "bytes */" + size);
      }
    }
  }
  res.status = status;
  const size_t length = range.length;
  const uint64_t advertised = fault.content_length.value_or(length);
  if (!fault.unannounced_bytes) res.set_header("Content-Length", std::to_string(advertised));

  // The TLS session is the one place the library names the connection's socket.
  const SOCKET socket = req.ssl ? static_cast<SOCKET>(SSL_get_fd(req.ssl)) : INVALID_SOCKET;
  const bool reset_before_body = fault.stall && !fault.stall->after_bytes && Hold(*fault.stall) == HoldEnd::kReset;

  // The body goes through a provider without a library-known length: the Content-Length
  // above is ours, and a fault can cut or hold the body at an exact byte.
  res.set_content_provider(
      reply.content_type,
      [this, body, range, length, advertised, fault, socket, reset_before_body](size_t, httplib::DataSink& sink) -> bool {
        auto reset = [&] {
          if (const int error = ResetOnClose(socket)) NoteFailedReset(error);
          return false;
        };
        if (reset_before_body) return reset();
        if (fault.unannounced_bytes) {
          uint64_t sent = 0;
          while (sent < *fault.unannounced_bytes && !body->empty()) {
            const size_t at = static_cast<size_t>(sent % body->size());
            const size_t n = static_cast<size_t>(
                std::min<uint64_t>({*fault.unannounced_bytes - sent, body->size() - at, 64 * 1024}));
            if (!sink.write(body->data() + at, n)) {
              NoteHangup();
              return false;
            }
            sent += n;
          }
          return false;  // the close is the body's end
        }
        const char* data = body->data() + range.offset;
        size_t sent = 0;
        const auto started = std::chrono::steady_clock::now();
        auto send_to = [&](size_t end) {
          while (sent < end) {
            // A slow rate goes out in tenths of a second's worth: a drip, not one burst and a pause.
            const size_t piece = fault.bytes_per_second ? std::max<size_t>(*fault.bytes_per_second / 10, 1) : 64 * 1024;
            const size_t n = std::min<size_t>({end - sent, piece, 64 * 1024});
            if (!sink.write(data + sent, n)) {
              NoteHangup();
              return false;
            }
            sent += n;
            if (fault.bytes_per_second) {
              std::this_thread::sleep_until(started + std::chrono::microseconds(
                                                          sent * 1000000ull / std::max<size_t>(*fault.bytes_per_second, 1)));
            }
          }
          return true;
        };
        const size_t limit = fault.drop_after ? std::min(length, *fault.drop_after) : length;
        if (fault.stall && fault.stall->after_bytes) {
          if (!send_to(std::min(limit, *fault.stall->after_bytes))) return false;
          std::function<bool()> client_gone;
          // The client sends nothing more on this connection, so the library's look at the
          // socket (a peek when it is readable) finds only its end.
          if (fault.stall->watch_hangup) client_gone = [&sink] { return !sink.is_writable(); };
          switch (Hold(*fault.stall, client_gone)) {
            case HoldEnd::kGoOn: break;
            case HoldEnd::kClientGone: return false;
            case HoldEnd::kReset: return reset();
          }
        }
        if (!send_to(limit)) return false;
        if (limit < length) return false;       // dropped: the library closes the connection
        if (advertised > length) return false;  // shorter than announced: close, or the client waits
        sink.done();
        return true;
      });
}

LoopbackServer::LoopbackServer(Transport transport) : LoopbackServer(transport, 0) {}

LoopbackServer::LoopbackServer(Transport transport, uint16_t port, size_t requests_per_connection, size_t workers)
    : impl_(std::make_unique<Impl>()) {
  impl_->transport = transport;
  if (transport == Transport::kHttp) {
    impl_->server = std::make_unique<httplib::Server>();
  } else {
    const bool trusted = transport == Transport::kHttps;
    impl_->server = std::make_unique<httplib::SSLServer>(ServerCertPath(trusted).string().c_str(),
                                                         ServerKeyPath(trusted).string().c_str());
  }
  httplib::Server& server = *impl_->server;
  if (!server.is_valid()) throw std::runtime_error("loopback server: certificate or key not loaded");

  // By default one request per connection: no worker idles on a kept-alive connection when the
  // server stops. The short keep-alive time bounds the wait for a client that connects and sends
  // nothing, and for an idle kept-alive connection when the server stops.
  server.set_keep_alive_max_count(std::max<size_t>(requests_per_connection, 1));
  server.set_keep_alive_timeout(2);

  Impl* impl = impl_.get();
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, res); };
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Patch(".*", serve);
  server.Delete(".*", serve);
  server.Options(".*", serve);
  server.set_logger([impl](const httplib::Request& req, const httplib::Response&) {
    if (!served_here) impl->Record(ToRecord(req));
    served_here = false;
  });

  // Each accepted connection counts as unrecorded until its request is recorded or it ends.
  class CountingQueue : public httplib::TaskQueue {
   public:
    CountingQueue(Impl* impl, size_t workers) : impl_(impl), pool_(workers) {}
    void enqueue(std::function<void()> fn) override {
      {
        std::lock_guard lock(impl_->mutex);
        ++impl_->unrecorded_connections;
        ++impl_->accepted_connections;
        ++impl_->open_connections;
      }
      Impl* impl = impl_;
      pool_.enqueue([impl, fn = std::move(fn)] {
        ConnectionState state;
        current_connection = &state;
        fn();
        std::lock_guard lock(impl->mutex);
        impl->MarkRecordedLocked();
        --impl->open_connections;
        current_connection = nullptr;
        impl->changed.notify_all();
      });
    }
    void shutdown() override { pool_.shutdown(); }

   private:
    Impl* impl_;
    httplib::ThreadPool pool_;
  };
  if (workers == 0) workers = CPPHTTPLIB_THREAD_POOL_COUNT;
  server.new_task_queue = [impl, workers] { return new CountingQueue(impl, workers); };

  if (port == 0) {
    impl_->port = server.bind_to_any_port("127.0.0.1");
  } else {
    impl_->port = server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (impl_->port <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // stop() is ignored until the loop runs, so a server stopped at once would never end.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopping = true;
    impl_->stopped = true;
    impl_->changed.notify_all();
  }
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t LoopbackServer::port() const { return static_cast<uint16_t>(impl_->port); }

std::string LoopbackServer::url(std::string_view path) const {
  std::string text = impl_->transport == Transport::kHttp ? "http" : "https";
  text += "://127.0.0.1:" + std::to_string(impl_->port);
  if (path.empty() || path.front() != '/') text += '/';
  text += path;
  return text;
}

std::wstring LoopbackServer::wurl(std::string_view path) const { return Utf8ToWide(url(path)); }

void LoopbackServer::Handle(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void LoopbackServer::ServeBytes(std::string path, std::string bytes, std::string content_type) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  Handle("GET", std::move(path), [shared, content_type](const HttpRequest&) {
    return HttpReply{200, {}, content_type, {}, shared};
  });
}

void LoopbackServer::ServeFile(std::string path, const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) throw std::runtime_error("loopback server: no file " + file.string());
  ServeBytes(std::move(path), ReadFileBytes(file));
}

void LoopbackServer::SetFaults(const std::string& path, HttpFaults faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[path] = std::move(faults);
  impl_->answered[path] = 0;
}

void LoopbackServer::ClearFaults(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.erase(path);
  impl_->answered.erase(path);
}

void LoopbackServer::ReleaseStalls() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->releases;
  impl_->changed.notify_all();
}

void LoopbackServer::ResetStalls() {
  if (impl_->transport == Transport::kHttp) throw std::logic_error("loopback server: a reset needs a TLS transport");
  std::lock_guard lock(impl_->mutex);
  ++impl_->resets;
  impl_->changed.notify_all();
}

size_t LoopbackServer::stalled() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stalled;
}

void LoopbackServer::SetRequestWait(std::chrono::seconds wait) { impl_->server->set_keep_alive_timeout(wait.count()); }

size_t LoopbackServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted_connections;
}

base::Seam<LoopbackServer::TcpTableRead>& LoopbackServer::ReadTcpTable() {
  static base::Seam<TcpTableRead> seam{[](void* table, unsigned long* size) -> unsigned long {
    return ::GetTcpTable(static_cast<MIB_TCPTABLE*>(table), size, FALSE);
  }};
  return seam;
}

std::optional<size_t> LoopbackServer::OpenClientEnds() const {
  std::vector<char> buffer;
  ULONG size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between the size query and the read.
  for (int attempt = 0; attempt < 5 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(std::max<size_t>(size, sizeof(MIB_TCPTABLE)));
    size = static_cast<ULONG>(buffer.size());
    status = ReadTcpTable().Get()(buffer.data(), &size);
  }
  if (status != NO_ERROR) {
    std::fprintf(stderr, "loopback server: GetTcpTable failed with error %lu\n", status);
    return std::nullopt;
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
  size_t open = 0;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW& row = table->table[i];
    const bool to_us = ::ntohs(static_cast<u_short>(row.dwRemotePort)) == port() && row.dwRemoteAddr == ::htonl(INADDR_LOOPBACK);
    if (to_us && (row.dwState == MIB_TCP_STATE_ESTAB || row.dwState == MIB_TCP_STATE_CLOSE_WAIT)) ++open;
  }
  return open;
}

std::vector<HttpRequest> LoopbackServer::requests() const {
  std::unique_lock lock(impl_->mutex);
  impl_->WaitForRecordsLocked(lock);
  return impl_->records;
}

std::vector<HttpRequest> LoopbackServer::requests(std::string_view path) const {
  std::unique_lock lock(impl_->mutex);
  impl_->WaitForRecordsLocked(lock);
  std::vector<HttpRequest> found;
  for (const auto& r : impl_->records) {
    if (r.path == path) found.push_back(r);
  }
  return found;
}

size_t LoopbackServer::recorded() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

void LoopbackServer::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

bool LoopbackServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->records.size() >= count; });
}

bool LoopbackServer::WaitForStalled(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->stalled >= count; });
}

bool LoopbackServer::WaitForEveryConnectionHeld(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->stalled > 0 && impl_->stalled == impl_->open_connections; });
}

bool LoopbackServer::WaitForHangups(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->hangups >= count; });
}

bool LoopbackServer::WaitForOpenClientEnds(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A table that could not be read is not read a few milliseconds later either, and every
    // failed read writes its line: the first one ends the wait.
    const std::optional<size_t> open = OpenClientEnds();
    if (!open) return false;
    if (*open == count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace test

namespace test {

RefusingPort::RefusingPort() {
  base::StartWinsockForProcess();  // the process's, never ended: see process_winsock.h
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  socket_ = static_cast<uintptr_t>(s);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    throw std::runtime_error("refusing port: cannot bind 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::closesocket(static_cast<SOCKET>(socket_)); }

HttpHandler RedirectTo(std::string location, int status) {
  return [location = std::move(location), status](const HttpRequest&) {
    return HttpReply{status, "moved", "text/plain", {{"Location", location}}};
  };
}

std::string RefusingPort::url(std::string_view path) const {
  std::string text = "http://127.0.0.1:" + std::to_string(port_);
  if (path.empty() || path.front() != '/') text += '/';
  text += path;
  return text;
}

}  // namespace test

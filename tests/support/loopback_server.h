#pragma once
// In-process HTTP and HTTPS servers on 127.0.0.1 for tests: routes, a record of every
// request, and switches for the faults a download client must survive.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/seam.h"

namespace test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent on the request line, query included
  std::string path;    // decoded, without the query
  HttpHeaders headers;
  std::string body;

  // First header of that name (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  HttpHeaders headers;
  // Served in place of `body` when set: large files are not copied for every request.
  std::shared_ptr<const std::string> shared_body;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// A route that answers every request with `status` (a 3xx) and "Location: <location>".
HttpHandler RedirectTo(std::string location, int status = 302);

// Held responses: for `max_wait`, or until ReleaseStalls() or Stop().
struct Stall {
  static constexpr std::chrono::milliseconds kUntilReleased = std::chrono::milliseconds::max();
  std::chrono::milliseconds max_wait = kUntilReleased;
  // Body bytes sent before the hold; nullopt holds the answer before its status line.
  std::optional<size_t> after_bytes;
  // Held after body bytes, the answer also ends when its client hangs up, and counts as a
  // hang-up (WaitForHangups) at once. Without it a hang-up is seen only when a write after the
  // release fails, and none fails when the rest of the body fits in the sockets' buffers.
  // Only for a client that has taken every byte sent before the hold: while the send buffer
  // is full, each look at the connection waits for the write time-out and reads as a hang-up.
  bool watch_hangup = false;
};

// Faults of one path. They apply to every answer on it, status-sequence answers included.
struct HttpFaults {
  bool no_range = false;                  // Range ignored: always 200 with the whole body, "Accept-Ranges: none"
  bool no_head = false;                   // HEAD answered 405
  std::optional<size_t> drop_after;       // the connection is cut after this many body bytes
  std::optional<Stall> stall;
  std::optional<uint64_t> content_length; // advertised in place of the true length; a shorter body is
                                          // followed by a close, a longer one is sent whole
  // Answers to successive requests, in turn: 0 or 200 = the normal answer, anything else = that
  // status with a short text body. When used up, the path answers normally.
  std::vector<int> statuses;
  // Body bytes per second of each connection (benchmarks of multi-connection downloads; a slow
  // rate is a drip of a tenth of a second's worth at a time).
  std::optional<size_t> bytes_per_second;
  // Sent with no Content-Length and no ranges, as this many bytes (the body over and over), then
  // a close, the body's only end: with more bytes than the body, a body that does not end for a
  // client that knows the file's size, and still one the server ends by itself.
  std::optional<uint64_t> unannounced_bytes;
};

class LoopbackServer {
 public:
  enum class Transport {
    kHttp,
    kHttps,           // certificate issued by the test CA (TestCaBundlePath)
    kHttpsUntrusted,  // self-signed certificate (UntrustedCertPath), same names
  };

  // Listens on 127.0.0.1 at a port the system picks; throws std::runtime_error on failure.
  explicit LoopbackServer(Transport transport = Transport::kHttp);
  // Listens on 127.0.0.1 at `port` (0: the system picks); throws when the port is taken.
  // A connection serves up to `requests_per_connection` requests (kept alive for 2 s between
  // them); with 1 it is closed after its answer. `workers` connections are served at once (0:
  // the HTTP library's default, 8 or more); a further connection waits for a free worker.
  LoopbackServer(Transport transport, uint16_t port, size_t requests_per_connection = 1, size_t workers = 0);
  ~LoopbackServer();  // Stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" + path (https for the TLS transports).
  std::string url(std::string_view path = "/") const;
  std::wstring wurl(std::string_view path = "/") const;

  // Routes match the method and the exact path (query ignored). A GET route answers HEAD too.
  // A 200 answer to GET or HEAD honours a single "Range: bytes=" range (206, or 416 past the end).
  void Handle(std::string method, std::string path, HttpHandler handler);
  void ServeBytes(std::string path, std::string bytes, std::string content_type = "application/octet-stream");
  void ServeFile(std::string path, const std::filesystem::path& file);

  void SetFaults(const std::string& path, HttpFaults faults);  // also restarts its status sequence
  void ClearFaults(const std::string& path);

  // Lets every response held now go on; later requests stall again while the fault is set.
  void ReleaseStalls();
  // Ends every response held now with a reset of its connection (an abortive close, as a peer
  // that has gone away ends one) in place of the rest of its answer. For a client killed while
  // held: Wine's server can keep such a client's socket open with no process to own it, and
  // polls it without end once data waits in it; a reset ends it there. TLS transports only
  // (throws std::logic_error on plain HTTP): the library names a connection's socket only
  // through its TLS session.
  void ResetStalls();
  size_t stalled() const;  // responses held right now
  size_t connections() const;  // connections accepted so far
  // Connections to this server whose client end is still open (established, or told of the
  // server's close and not closed itself), read from the system's TCP table: they count
  // whichever process holds them, or none. nullopt when the table cannot be read.
  std::optional<size_t> OpenClientEnds() const;
  // How OpenClientEnds reads the table: GetTcpTable's call, unsorted, with the table as bytes.
  // A test of the server's own waits replaces it to make the read fail.
  using TcpTableRead = std::function<unsigned long(void* table, unsigned long* size)>;
  static base::Seam<TcpTableRead>& ReadTcpTable();

  // How long a connection may go without a request (before its first one too: a TLS client
  // sends it only after checking the server's chain) before the server closes it; 2 s unless
  // set. A connection a client leaves idle holds the server's Stop that long. Set it before the
  // first connection.
  void SetRequestWait(std::chrono::seconds wait);

  // The records, once every connection accepted so far has recorded its request or ended
  // (bounded): a request the library refuses itself is recorded only after its answer.
  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requests(std::string_view path) const;
  // How many requests are recorded right now, without waiting for connections under way.
  size_t recorded() const;
  void ClearRequests();

  // Wait for a number of recorded requests / held responses; false on time-out. The default
  // only bounds a test that went wrong: on a loaded machine a wine process can be held off
  // the cores for many seconds, and a wait that ends early there fails a sound test.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  bool WaitForStalled(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Wait until responses are held and every connection the server has open holds one: none is
  // still being answered, shaking hands or waiting for its request.
  bool WaitForEveryConnectionHeld(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Wait for a number of bodies that their client hung up on before taking them whole.
  bool WaitForHangups(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Wait until OpenClientEnds() is `count` (looked at every few milliseconds); false on time-out,
  // and at once when the table cannot be read (its one line says why).
  bool WaitForOpenClientEnds(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Ends stalls, closes the listener and waits for the workers. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test

namespace test {

// A loopback port bound but never listening, held for the object's life: a connection to it
// is refused, and no other test (or process) can take the port meanwhile. Use it in place of
// a server's port freed just before, which another test may already have reused.
class RefusingPort {
 public:
  RefusingPort();  // throws std::runtime_error when no port can be bound
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;

 private:
  uintptr_t socket_;
  uint16_t port_ = 0;
};

}  // namespace test

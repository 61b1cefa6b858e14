// The loopback test servers: routing, the request record, ranges and each fault switch, over
// WinHTTP and a raw socket client, and HTTPS trust through an OpenSSL client.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/process_winsock.h"
#include "loopback_server.h"
#include "scratch.h"
#include "test_certs.h"

namespace {

using test::HttpFaults;
using test::LoopbackServer;

const std::string kDigits = "0123456789";

// --- WinHTTP, the way the product talks plain HTTP --------------------------------------

struct Fetched {
  DWORD error = 0;
  DWORD status = 0;
  std::string body;
  std::wstring content_length, content_range, accept_ranges;
};

using WinHttpHandle = std::unique_ptr<void, decltype(&::WinHttpCloseHandle)>;

std::wstring QueryHeader(HINTERNET request, DWORD what, const wchar_t* name = WINHTTP_HEADER_NAME_BY_INDEX) {
  wchar_t buffer[512] = {};
  DWORD size = sizeof(buffer);
  if (!::WinHttpQueryHeaders(request, what, name, buffer, &size, WINHTTP_NO_HEADER_INDEX)) return L"";
  return buffer;
}

Fetched Fetch(const LoopbackServer& server, const wchar_t* method, const std::wstring& path,
              const std::wstring& headers = L"", const std::string& body = "") {
  Fetched out;
  WinHttpHandle session(::WinHttpOpen(L"loopback-test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0),
                        &::WinHttpCloseHandle);
  WinHttpHandle connection(::WinHttpConnect(session.get(), L"127.0.0.1", server.port(), 0), &::WinHttpCloseHandle);
  WinHttpHandle request(::WinHttpOpenRequest(connection.get(), method, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES, 0),
                        &::WinHttpCloseHandle);
  if (!request ||
      !::WinHttpSendRequest(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), const_cast<char*>(body.data()),
                            static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
      !::WinHttpReceiveResponse(request.get(), nullptr)) {
    out.error = ::GetLastError();
    return out;
  }
  out.status = std::wcstoul(QueryHeader(request.get(), WINHTTP_QUERY_STATUS_CODE).c_str(), nullptr, 10);
  out.content_length = QueryHeader(request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
  out.content_range = QueryHeader(request.get(), WINHTTP_QUERY_CUSTOM, L"Content-Range");
  out.accept_ranges = QueryHeader(request.get(), WINHTTP_QUERY_ACCEPT_RANGES);
  char chunk[4096];
  DWORD read = 0;
  while (::WinHttpReadData(request.get(), chunk, sizeof(chunk), &read) && read > 0) out.body.append(chunk, read);
  return out;
}

// --- A raw client: sees exactly what went over the wire, up to the close ------------------

// The process's start of Windows Sockets, never ended (see process_winsock.h).
struct WinsockInit {
  WinsockInit() { base::StartWinsockForProcess(); }
};

SOCKET Connect(uint16_t port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  DWORD timeout_ms = 20000;  // a broken server fails the test instead of hanging it
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof(timeout_ms));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

struct RawReply {
  std::string head;  // status line and headers
  std::string body;
  bool closed = false;  // the server closed the connection (not a receive time-out)
};

RawReply RawGet(uint16_t port, const std::string& path) {
  WinsockInit winsock;
  RawReply reply;
  SOCKET s = Connect(port);
  if (s == INVALID_SOCKET) return reply;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string all;
  char chunk[4096];
  for (;;) {
    const int n = ::recv(s, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      reply.closed = n == 0;
      break;
    }
    all.append(chunk, n);
  }
  ::closesocket(s);
  const size_t end = all.find("\r\n\r\n");
  reply.head = all.substr(0, end);
  if (end != std::string::npos) reply.body = all.substr(end + 4);
  return reply;
}

bool HasLine(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos || head.ends_with("\r\n" + line);
}

// --- Routing and the record ------------------------------------------------------------

TEST(LoopbackServer, RoutesByMethodAndPathAndRecordsEveryRequest) {
  LoopbackServer server;
  EXPECT_EQ(server.url("/a"), "http://127.0.0.1:" + std::to_string(server.port()) + "/a");
  server.Handle("POST", "/api", [](const test::HttpRequest& r) {
    return test::HttpReply{201, "got " + r.body, "text/plain", {{"X-Reply", "yes"}}};
  });

  const Fetched posted = Fetch(server, L"POST", L"/api?x=1", L"X-Probe: one\r\n", "hello");
  EXPECT_EQ(posted.status, 201u);
  EXPECT_EQ(posted.body, "got hello");
  EXPECT_EQ(Fetch(server, L"GET", L"/api").status, 404u);  // the route is POST only
  EXPECT_EQ(Fetch(server, L"GET", L"/nothing").status, 404u);

  const auto records = server.requests();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].method, "POST");
  EXPECT_EQ(records[0].path, "/api");
  EXPECT_EQ(records[0].target, "/api?x=1");
  EXPECT_EQ(records[0].header("x-probe"), "one");
  EXPECT_FALSE(records[0].has_header("REMOTE_ADDR"));
  EXPECT_EQ(records[0].body, "hello");
  EXPECT_EQ(records[2].path, "/nothing");
  EXPECT_EQ(server.requests("/api").size(), 2u);
}

// --- Ranges ----------------------------------------------------------------------------

TEST(LoopbackServer, AnswersByteRanges) {
  struct Case {
    const wchar_t* range;
    DWORD status;
    std::string body;
    std::wstring content_range;
  };
  const Case cases[] = {
      {L"", 200, kDigits, L""},
      {L"bytes=4-", 206, "456789", L"bytes 4-9/10"},
      {L"bytes=2-4", 206, "234", L"bytes 2-4/10"},
      {L"bytes=-3", 206, "789", L"bytes 7-9/10"},
      {L"bytes=8-100", 206, "89", L"bytes 8-9/10"},
      {L"bytes=10-", 416, "", L"bytes */10"},
      {L"bytes=0-1,4-5", 200, kDigits, L""},  // several ranges: the whole body
      {L"bytes=5-2", 416, "", L""},            // refused by the library before any route, yet recorded
  };
  LoopbackServer server;
  server.ServeBytes("/f", kDigits);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "Range: " << std::string(c.range, c.range + wcslen(c.range)));
    const Fetched got = Fetch(server, L"GET", L"/f", *c.range ? std::wstring(L"Range: ") + c.range : L"");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.content_range, c.content_range);
  }
  // A request the library refuses is recorded from its logger, after the answer went out:
  // the client can hold the answer before the server holds the record.
  ASSERT_TRUE(server.WaitForRequests(std::size(cases)));
  const auto records = server.requests("/f");
  ASSERT_EQ(records.size(), std::size(cases));
  EXPECT_EQ(records.back().header("Range"), "bytes=5-2");

  HttpFaults faults;
  faults.no_range = true;
  server.SetFaults("/f", faults);
  const Fetched whole = Fetch(server, L"GET", L"/f", L"Range: bytes=4-");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, kDigits);
  EXPECT_EQ(whole.accept_ranges, L"none");
}

TEST(LoopbackServer, HeadGivesTheLengthWithoutBodyUnlessSwitchedOff) {
  LoopbackServer server;
  server.ServeBytes("/f", kDigits);
  const Fetched head = Fetch(server, L"HEAD", L"/f");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.content_length, L"10");
  EXPECT_EQ(head.accept_ranges, L"bytes");
  EXPECT_EQ(head.body, "");

  HttpFaults faults;
  faults.no_head = true;
  server.SetFaults("/f", faults);
  EXPECT_EQ(Fetch(server, L"HEAD", L"/f").status, 405u);
  EXPECT_EQ(Fetch(server, L"GET", L"/f").body, kDigits);
}

TEST(LoopbackServer, StatusSequenceAnswersInTurnThenNormally) {
  LoopbackServer server;
  server.ServeBytes("/f", kDigits);
  HttpFaults faults;
  faults.statuses = {500, 503, 200};
  server.SetFaults("/f", faults);
  for (DWORD expected : {500u, 503u, 200u, 200u}) EXPECT_EQ(Fetch(server, L"GET", L"/f").status, expected);
  EXPECT_EQ(Fetch(server, L"GET", L"/f").body, kDigits);

  server.SetFaults("/f", faults);  // the sequence starts again
  EXPECT_EQ(Fetch(server, L"GET", L"/f").status, 500u);
}

// --- Faults on the body, seen on the wire ---------------------------------------------

TEST(LoopbackServer, DropsTheConnectionAfterSomeBodyBytes) {
  LoopbackServer server;
  server.ServeBytes("/f", kDigits);
  HttpFaults faults;
  faults.drop_after = 4;
  server.SetFaults("/f", faults);
  const RawReply reply = RawGet(server.port(), "/f");
  EXPECT_TRUE(HasLine(reply.head, "Content-Length: 10")) << reply.head;
  EXPECT_EQ(reply.body, "0123");
  EXPECT_TRUE(reply.closed);
}

TEST(LoopbackServer, AdvertisesAWrongContentLength) {
  LoopbackServer server;
  server.ServeBytes("/f", kDigits);
  for (uint64_t advertised : {20u, 4u}) {  // longer: the body ends with a close; shorter: it is sent whole
    SCOPED_TRACE(advertised);
    HttpFaults faults;
    faults.content_length = advertised;
    server.SetFaults("/f", faults);
    const RawReply reply = RawGet(server.port(), "/f");
    EXPECT_TRUE(HasLine(reply.head, "Content-Length: " + std::to_string(advertised))) << reply.head;
    EXPECT_EQ(reply.body, kDigits);
    EXPECT_TRUE(reply.closed);
  }
}

TEST(LoopbackServer, StallHoldsTheBodyUntilReleased) {
  LoopbackServer server;
  server.ServeBytes("/f", kDigits);
  HttpFaults faults;
  faults.stall = test::Stall{test::Stall::kUntilReleased, 3};
  server.SetFaults("/f", faults);

  RawReply reply;
  std::thread client([&] { reply = RawGet(server.port(), "/f"); });
  ASSERT_TRUE(server.WaitForStalled(1));
  EXPECT_EQ(server.stalled(), 1u);
  server.ReleaseStalls();
  client.join();
  EXPECT_EQ(reply.body, kDigits);
  EXPECT_EQ(server.stalled(), 0u);
}

TEST(LoopbackServer, TimedStallEndsByItself) {
  LoopbackServer server;
  server.ServeBytes("/f", kDigits);
  HttpFaults faults;
  faults.stall = test::Stall{std::chrono::milliseconds(20), std::nullopt};
  server.SetFaults("/f", faults);
  EXPECT_EQ(RawGet(server.port(), "/f").body, kDigits);
}

TEST(LoopbackServer, StopEndsAStallAndReturns) {
  auto server = std::make_unique<LoopbackServer>();
  server->ServeBytes("/f", kDigits);
  HttpFaults faults;
  faults.stall = test::Stall{};  // before the status line, until released
  server->SetFaults("/f", faults);

  RawReply reply;
  std::thread client([&, port = server->port()] { reply = RawGet(port, "/f"); });
  ASSERT_TRUE(server->WaitForStalled(1));
  server->Stop();
  client.join();
  EXPECT_TRUE(reply.closed);  // the client sees the connection end, not its own time-out
  server.reset();
}

TEST(LoopbackServer, ServesAFile) {
  test::ScratchDir dir;
  const std::string bytes(100000, 'z');
  test::WriteFileBytes(dir / L"blob.bin", bytes);
  LoopbackServer server;
  server.ServeFile("/blob.bin", dir / L"blob.bin");
  const Fetched got = Fetch(server, L"GET", L"/blob.bin", L"Range: bytes=99990-");
  EXPECT_EQ(got.status, 206u);
  EXPECT_EQ(got.body, std::string(10, 'z'));
}

// --- HTTPS ------------------------------------------------------------------------------

struct TlsResult {
  bool handshake = false;
  long verify = -1;
  std::string peer_pem;
  std::string reply;
};

std::string PemOf(X509* cert) {
  BIO* bio = ::BIO_new(::BIO_s_mem());
  ::PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = ::BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  ::BIO_free(bio);
  return pem;
}

// A refused handshake keeps no peer certificate: the check sees it on the way. Plain static:
// with this toolchain a thread_local with a destructor is destroyed after its storage is freed.
std::string presented_pem;

int KeepPresentedCertificate(int ok, X509_STORE_CTX* store) {
  if (::X509_STORE_CTX_get_error_depth(store) == 0) presented_pem = PemOf(::X509_STORE_CTX_get_current_cert(store));
  return ok;
}

// Connects with verification against the test CA only, as a product client would.
TlsResult TlsGet(uint16_t port, const std::string& path) {
  WinsockInit winsock;
  TlsResult result;
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> ctx(::SSL_CTX_new(TLS_client_method()), &::SSL_CTX_free);
  const std::string ca = test::TestCaBundlePath().string();
  if (!ctx || ::SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) return result;
  ::SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, &KeepPresentedCertificate);
  presented_pem.clear();
  std::unique_ptr<SSL, decltype(&::SSL_free)> ssl(::SSL_new(ctx.get()), &::SSL_free);
  ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl.get()), "127.0.0.1");
  SOCKET s = Connect(port);
  ::SSL_set_fd(ssl.get(), static_cast<int>(s));
  result.handshake = ::SSL_connect(ssl.get()) == 1;
  result.verify = ::SSL_get_verify_result(ssl.get());
  result.peer_pem = presented_pem;
  if (result.handshake) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char chunk[4096];
    int n = 0;
    while ((n = ::SSL_read(ssl.get(), chunk, sizeof(chunk))) > 0) result.reply.append(chunk, n);
  }
  ::closesocket(s);
  return result;
}

TEST(LoopbackServer, HttpsIsTrustedThroughTheTestCaOnly) {
  LoopbackServer trusted(LoopbackServer::Transport::kHttps);
  trusted.ServeBytes("/f", kDigits);
  EXPECT_EQ(trusted.url("/f").rfind("https://127.0.0.1:", 0), 0u);
  const TlsResult good = TlsGet(trusted.port(), "/f");
  EXPECT_TRUE(good.handshake);
  EXPECT_EQ(good.verify, X509_V_OK);
  EXPECT_TRUE(good.reply.ends_with("\r\n\r\n" + kDigits)) << good.reply;

  LoopbackServer untrusted(LoopbackServer::Transport::kHttpsUntrusted);
  const TlsResult bad = TlsGet(untrusted.port(), "/f");
  EXPECT_FALSE(bad.handshake);
  EXPECT_EQ(bad.verify, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(bad.peer_pem, test::ReadFileBytes(test::UntrustedCertPath()));
  EXPECT_TRUE(untrusted.requests().empty());
}

// A TLS client that connects at once, shakes hands and sends its request when asked (Send), and
// reads only when asked, so that a test can look at the connection while the client still holds
// it, before its request as well as after.
class HeldTlsClient {
 public:
  explicit HeldTlsClient(uint16_t port) : socket_(Connect(port)) {
    const std::string ca = test::TestCaBundlePath().string();
    if (!ctx_ || socket_ == INVALID_SOCKET || ::SSL_CTX_load_verify_locations(ctx_.get(), ca.c_str(), nullptr) != 1) return;
    ::SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(::SSL_new(ctx_.get()));
    ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl_.get()), "127.0.0.1");
    ::SSL_set_fd(ssl_.get(), static_cast<int>(socket_));
  }
  ~HeldTlsClient() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }

  bool Send(const std::string& path) {
    if (!ssl_ || ::SSL_connect(ssl_.get()) != 1) return false;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return ::SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
  }

  struct Ending {
    std::string reply;
    int error = 0;  // the socket's error when the read failed; 0 for a clean TLS close
  };
  Ending ReadToEnd() {
    Ending end;
    char chunk[4096];
    int n = 0;
    while ((n = ::SSL_read(ssl_.get(), chunk, sizeof(chunk))) > 0) end.reply.append(chunk, n);
    // Taken before OpenSSL looks at its queue; it reports a reset as an unexpected end.
    const int socket_error = ::WSAGetLastError();
    if (::SSL_get_error(ssl_.get(), n) != SSL_ERROR_ZERO_RETURN) end.error = socket_error;
    return end;
  }

 private:
  WinsockInit winsock_;
  SOCKET socket_;
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> ctx_{::SSL_CTX_new(TLS_client_method()), &::SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&::SSL_free)> ssl_{nullptr, &::SSL_free};
};

// A reset reaches the client's end while the client still holds its socket and reads nothing:
// that end leaves the system's table (so nothing is left to hold it open), and the client's
// read ends with the reset after what came before the hold, never with the body.
TEST(LoopbackServer, ResetEndsAHeldAnswerAtTheClientsEnd) {
  struct Case {
    const char* held;
    std::optional<size_t> after_bytes;
  };
  for (const Case& c : {Case{"before the status line", std::nullopt}, Case{"after three body bytes", 3}}) {
    SCOPED_TRACE(c.held);
    LoopbackServer server(LoopbackServer::Transport::kHttps);
    server.ServeBytes("/f", kDigits);
    server.SetFaults("/f", HttpFaults{.stall = test::Stall{.after_bytes = c.after_bytes}});
    HeldTlsClient client(server.port());
    ASSERT_TRUE(client.Send("/f"));
    ASSERT_TRUE(server.WaitForStalled(1));
    EXPECT_EQ(server.OpenClientEnds(), 1u);  // the table is read, and shows the held client

    server.ResetStalls();
    EXPECT_TRUE(server.WaitForOpenClientEnds(0)) << "the held client's end is still open";
    const HeldTlsClient::Ending end = client.ReadToEnd();
    EXPECT_EQ(end.error, WSAECONNRESET) << end.reply;
    EXPECT_TRUE(end.reply.ends_with(c.after_bytes ? "\r\n\r\n012" : "\r\n\r\n")) << end.reply;
    EXPECT_EQ(server.stalled(), 0u);
  }
  // Plain HTTP: the library names no connection's socket there.
  LoopbackServer plain;
  EXPECT_THROW(plain.ResetStalls(), std::logic_error);
}

// A table that cannot be read ends the wait for open client ends at once, with one line, where
// looking again every few milliseconds until the bound would write one line a look.
TEST(LoopbackServer, OpenClientEndsWaitEndsAtTheFirstFailedTableRead) {
  LoopbackServer server;
  const auto failing = LoopbackServer::ReadTcpTable().Override([](void*, unsigned long*) -> unsigned long { return ERROR_NOT_SUPPORTED; });
  testing::internal::CaptureStderr();
  const bool reached = server.WaitForOpenClientEnds(0, std::chrono::seconds(2));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(reached);
  size_t lines = 0;
  for (size_t at = said.find("GetTcpTable failed with error 50"); at != std::string::npos; at = said.find("GetTcpTable failed", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << said;
}

// A connection that has not sent its request yet is one a reset of the held answers would miss.
TEST(LoopbackServer, EveryConnectionHeldWaitsForConnectionsNotYetAnswered) {
  LoopbackServer server(LoopbackServer::Transport::kHttps);
  server.ServeBytes("/f", kDigits);
  server.SetFaults("/f", HttpFaults{.stall = test::Stall{.after_bytes = 3}});
  HeldTlsClient first(server.port());
  ASSERT_TRUE(first.Send("/f"));
  ASSERT_TRUE(server.WaitForEveryConnectionHeld());

  HeldTlsClient second(server.port());  // connected, no request yet
  for (int i = 0; i < 3000 && server.connections() < 2; ++i) ::Sleep(10);
  ASSERT_EQ(server.connections(), 2u);
  EXPECT_FALSE(server.WaitForEveryConnectionHeld(std::chrono::milliseconds(300)));
  ASSERT_TRUE(second.Send("/f"));
  EXPECT_TRUE(server.WaitForEveryConnectionHeld());
  EXPECT_EQ(server.stalled(), 2u);
  server.ResetStalls();
}

}  // namespace

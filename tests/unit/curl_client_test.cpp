// The libcurl client against loopback servers: signed and plain POSTs checked on the server,
// certificate trust, time-outs for a silent server, downloads, the upload and its monitor events.
#include <gtest/gtest.h>

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <cstdint>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/registry.h"
#include "base/report_port.h"
#include "base/system_helpers.h"
#include "loopback_server.h"
#include "portable/webclient/curl_client.h"
#include "portable/webclient/proxy_choice.h"
#include "portable/webclient/request_monitor.h"
#include "portable/webclient/transfer_policy.h"
#include "portable/webclient/winhttp_client.h"
#include "raw_http_server.h"
#include "registry_redirect.h"
#include "scoped_env.h"
#include "event_capture.h"
#include "scratch.h"
#include "test_certs.h"

namespace {

using test::HttpReply;
using test::HttpRequest;
using test::LoopbackServer;
using web_client::curl::CurlClient;

constexpr char kTestKey[] = "00112233445566778899aabbccddeeff";
constexpr char kDeviceId[] = "0123456789abcdef0123456789abcdef";

// Room for every download of these tests: the bound's own test sets its own.
constexpr uint64_t kRoomy = 64u * 1024 * 1024;

std::string Md5Lower(const std::string& text) {
  std::string digest = GetStringMd5(text.data(), static_cast<uint32_t>(text.size()));
  for (char& c : digest) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  return digest;
}

// Trust the test CA through the admin setting, in a redirected registry.
class CurlClientTest : public testing::Test {
 protected:
  // OpenSSL finds the system's random source through the machine registry the first time it
  // needs it: let it do so before the registry is redirected.
  static void SetUpTestSuite() { LoopbackServer warm_up(LoopbackServer::Transport::kHttps); }

  void SetUp() override {
    ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, web_client::kProductKey, web_client::kCaBundleValue,
                             test::TestCaBundlePath().wstring()));
  }
  void TearDown() override { web_client::SetTransferLimits({}); }

  test::ScopedRegistryRedirect registry_;
  test::EventCapture reports_;
  base::Seam<report_port::DeviceIdProvider>::ScopedOverride device_id_ =
      report_port::DeviceIdSeam().Override([] { return std::string(kDeviceId); });
};

TEST(RequestSignatureTest, DigestOfBodyTimestampKeyNonceInThatOrder) {
  EXPECT_EQ(MakeRequestSignature("{\"a\":1}", kTestKey, 1700000000000ULL, 12345), "c7ac8187873934e24431dab4c2f096e9");
  // An empty body signs the timestamp, the key and the nonce alone.
  EXPECT_EQ(MakeRequestSignature("", kTestKey, 1700000000000ULL, 0), "658a0d97a1417c87cd75945113f9a06d");

  const std::string base = MakeRequestSignature("body", kTestKey, 1000, 7);
  EXPECT_NE(MakeRequestSignature("bodz", kTestKey, 1000, 7), base);
  EXPECT_NE(MakeRequestSignature("body", "10112233445566778899aabbccddeeff", 1000, 7), base);
  EXPECT_NE(MakeRequestSignature("body", kTestKey, 1001, 7), base);
  EXPECT_NE(MakeRequestSignature("body", kTestKey, 1000, 8), base);
  // "body" + "1000" + key + "7": moving digits between the fields changes the text's split only.
  EXPECT_EQ(MakeRequestSignature("body", kTestKey, 1000, 7), Md5Lower(std::string("body1000") + kTestKey + "7"));
}

TEST(RequestSignatureTest, BuildKeyIsThirtyTwoLowerHexDigits) {
  const std::string& key = web_client::curl::DefaultSigningKey();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(CurlClient().signing_key, key);
}

TEST_F(CurlClientTest, SignedPostCarriesHeadersTheGatewayCanVerify) {
  LoopbackServer server(LoopbackServer::Transport::kHttps);
  server.Handle("POST", "/signed", [](const HttpRequest&) { return HttpReply{200, "{\"ok\":1}", "application/json", {}}; });

  for (const std::string& body : {std::string(), std::string("{\"source_id\":\"x\"}"), std::string(1000, 'b')}) {
    server.ClearRequests();
    CurlClient client;
    client.signing_key = kTestKey;
    client.url = server.url("/signed");
    client.body = body;
    HttpResult result;
    client.Post(result);
    EXPECT_EQ(result.error_code, 0);
    EXPECT_EQ(result.http_code, 200);
    EXPECT_EQ(result.body, "{\"ok\":1}");

    ASSERT_EQ(server.requests().size(), 1u);
    const HttpRequest got = server.requests()[0];
    EXPECT_EQ(got.body, body);
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(got.header("Ual-Access-Businessid"), "pc_cvn");
    EXPECT_EQ(got.header("Ual-Access-Guid"), kDeviceId);
    const std::string nonce = got.header("Ual-Access-Nonce");
    const std::string timestamp = got.header("Ual-Access-Timestamp");
    EXPECT_EQ(nonce, std::to_string(client.nonce));
    EXPECT_EQ(timestamp, std::to_string(client.timestamp));
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    EXPECT_LE(std::llabs(now_ms - std::stoll(timestamp)), 60000);
    EXPECT_GE(std::stoi(nonce), 0);
    EXPECT_LE(std::stoi(nonce), 32767);
    // The gateway's check: recompute from what arrived, with the shared key.
    EXPECT_EQ(got.header("Ual-Access-Signature"), Md5Lower(got.body + timestamp + kTestKey + nonce));
  }
}

TEST_F(CurlClientTest, SignedHeadersGoOutInNameOrder) {
  test::RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  CurlClient client;
  client.url = server.url("/order");
  client.body = "{}";
  HttpResult result;
  client.Post(result);
  ASSERT_EQ(result.error_code, 0);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string wire = server.requests()[0];
  size_t last = 0;
  for (const char* name : {"\r\nContent-Length: 2\r\n", "\r\nContent-Type: application/json\r\n",
                           "\r\nUal-Access-Businessid: pc_cvn\r\n", "\r\nUal-Access-Guid: ", "\r\nUal-Access-Nonce: ",
                           "\r\nUal-Access-Signature: ", "\r\nUal-Access-Timestamp: "}) {
    const size_t at = wire.find(name);
    ASSERT_NE(at, std::string::npos) << name << " in\n" << wire;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

TEST_F(CurlClientTest, PlainPostHasNoContentTypeAndEmptyReplyFailsOnlyTheJsonRule) {
  LoopbackServer server;
  server.Handle("POST", "/plain", [](const HttpRequest&) { return HttpReply{204, "", "text/plain", {}}; });
  const std::string body(1000, 'p');
  HttpResult result = CurlPostJson(server.url("/plain"), body, 2000, 2000);
  EXPECT_EQ(result.http_code, 204);
  EXPECT_TRUE(result.TransferOk());
  EXPECT_FALSE(result.JsonOk());
  ASSERT_EQ(server.requests().size(), 1u);
  const HttpRequest got = server.requests()[0];
  EXPECT_FALSE(got.has_header("Content-Type"));
  EXPECT_EQ(got.header("Content-Length"), "1000");
  EXPECT_EQ(got.header("Ual-Access-Businessid"), "pc_cvn");
  EXPECT_EQ(got.body, body);

  // An empty reply body is not a failure for the monitor.
  auto events = reports_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "0");
}

TEST_F(CurlClientTest, CertificatesAreVerified) {
  LoopbackServer trusted(LoopbackServer::Transport::kHttps);
  LoopbackServer untrusted(LoopbackServer::Transport::kHttpsUntrusted);
  trusted.ServeBytes("/f", "trusted");
  untrusted.ServeBytes("/f", "untrusted");
  test::ScratchDir dir;

  HttpResult ok = CurlDownloadFile(trusted.url("/f"), (dir / L"a").wstring(), kRoomy);
  EXPECT_EQ(ok.error_code, 0);
  EXPECT_EQ(test::ReadFileBytes(dir / L"a"), "trusted");

  HttpResult refused = CurlPostJson(untrusted.url("/f"), "{}", 0, 0);
  EXPECT_EQ(refused.error_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(refused.http_code, 0);
  EXPECT_TRUE(untrusted.requests().empty());

  // The bundle counts only from the machine hive: a user value adds no trust.
  ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, web_client::kProductKey, web_client::kCaBundleValue, L""));
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, web_client::kProductKey, web_client::kCaBundleValue,
                           test::TestCaBundlePath().wstring()));
  trusted.ClearRequests();
  HttpResult unknown_ca = CurlDownloadFile(trusted.url("/f"), (dir / L"b").wstring(), kRoomy);
  EXPECT_EQ(unknown_ca.error_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(trusted.requests().empty());
}

// Every operation opens a connection of its own and closes it, even where the host would keep
// it alive and many threads ask it at once: a connection left for a later operation could be
// taken and closed by another thread than the one that opened it.
TEST_F(CurlClientTest, EachOperationHasAConnectionOfItsOwn) {
  LoopbackServer server(LoopbackServer::Transport::kHttps, 0, 100);
  // Six clients checking the server's chain at once on two busy cores can each take seconds
  // between their handshake and their request; with the server's short wait for it, the server
  // closed such connections (error 56). Every client here closes its connection after its
  // operation, so nothing idles at the server's stop.
  server.SetRequestWait(std::chrono::seconds(60));
  server.ServeBytes("/f", "bytes");
  test::ScratchDir dir;
  EXPECT_EQ(CurlPostJson(server.url("/f"), "{}", 0, 0).error_code, 0);
  EXPECT_EQ(CurlDownloadFile(server.url("/f"), (dir / L"a").wstring(), kRoomy).error_code, 0);
  EXPECT_EQ(server.connections(), 2u);

  constexpr int kThreads = 6;
  constexpr int kRequestsEach = 8;
  std::mutex failures_mutex;
  std::vector<int32_t> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRequestsEach; ++i) {
        const HttpResult result = CurlPostJson(server.url("/f"), "{}", 0, 0);
        if (result.error_code != 0) {
          std::lock_guard lock(failures_mutex);
          failures.push_back(result.error_code);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first with error " << failures.front();
  EXPECT_EQ(server.connections(), 2u + kThreads * kRequestsEach);
}

TEST_F(CurlClientTest, SilentServerEndsInTimeOutNotAHang) {
  // A rate floor above the few bytes sent lets the stall show within a second.
  web_client::SetTransferLimits({std::chrono::milliseconds(5000), std::chrono::seconds(1), 100000});
  LoopbackServer server;
  server.ServeBytes("/silent", std::string(1000, 's'));
  server.Handle("POST", "/silent", [](const HttpRequest&) { return HttpReply{200, "{}", "application/json", {}}; });
  test::HttpFaults faults;
  faults.stall = test::Stall{};  // held before the status line until released
  server.SetFaults("/silent", faults);

  HttpResult post = CurlPostJson(server.url("/silent"), "{}", 0, 0);
  EXPECT_EQ(post.error_code, CURLE_OPERATION_TIMEDOUT);

  test::ScratchDir dir;
  faults.stall = test::Stall{test::Stall::kUntilReleased, 100};  // part of the body, then silence
  server.SetFaults("/silent", faults);
  HttpResult download = CurlDownloadFile(server.url("/silent"), (dir / L"f").wstring(), kRoomy);
  EXPECT_EQ(download.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(download.TransferOk());
  server.ReleaseStalls();
}

// The JSON requests of both clients, as the component list, app detail, policy and install
// source use them: a reply longer than the bound is refused, and one that drips in slowly enough
// to pass the stall rule ends once the request's total time has gone, not at its last byte.
TEST_F(CurlClientTest, JsonRepliesAreHeldToTheBoundAndTheTotalTime) {
  LoopbackServer server;
  const auto serve = [&server](const char* path, std::string body) {
    server.Handle("POST", path, [body = std::move(body)](const HttpRequest&) {
      return HttpReply{200, body, "application/json", {}};
    });
  };
  serve("/at_bound", "\"" + std::string(web_client::kMaxJsonReplyBytes - 2, 'a') + "\"");
  serve("/past_bound", "\"" + std::string(web_client::kMaxJsonReplyBytes - 1, 'a') + "\"");
  // 10 s of reply at 200 bytes a second, in pieces every tenth of a second.
  serve("/drip", "\"" + std::string(1998, 'd') + "\"");
  test::HttpFaults drip;
  drip.bytes_per_second = 200;
  server.SetFaults("/drip", drip);

  struct Client {
    const char* name;
    std::function<HttpResult(const std::string&)> post;
    int32_t too_long;
    int32_t too_slow;
    int32_t too_slow_under_wine;  // Wine's WinHTTP gives its socket's error for a receive time-out
  };
  const Client clients[] = {
      {"curl", [](const std::string& url) { return CurlPostJson(url, "{}", 0, 0); }, CURLE_WRITE_ERROR,
       CURLE_OPERATION_TIMEDOUT, CURLE_OPERATION_TIMEDOUT},
      {"curl signed",
       [](const std::string& url) {
         CurlClient client;
         client.url = url;
         client.body = "{}";
         HttpResult result;
         client.Post(result);
         return result;
       },
       CURLE_WRITE_ERROR, CURLE_OPERATION_TIMEDOUT, CURLE_OPERATION_TIMEDOUT},
      {"winhttp", [](const std::string& url) { return WinHttpPostJson(url, "{}", ""); },
       ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, ERROR_WINHTTP_TIMEOUT, WSAETIMEDOUT},
  };
  for (const Client& client : clients) {
    SCOPED_TRACE(client.name);
    const HttpResult at_bound = client.post(server.url("/at_bound"));
    EXPECT_TRUE(at_bound.JsonOk()) << at_bound.error_code;
    EXPECT_EQ(at_bound.body.size(), web_client::kMaxJsonReplyBytes);

    const HttpResult past_bound = client.post(server.url("/past_bound"));
    EXPECT_EQ(past_bound.error_code, client.too_long);
    EXPECT_FALSE(past_bound.JsonOk());
    EXPECT_LE(past_bound.body.size(), web_client::kMaxJsonReplyBytes);

    // Only the drip runs under a short total time: a loaded machine may take longer than that
    // for the megabyte above.
    const auto start = std::chrono::steady_clock::now();
    HttpResult dripped;
    {
      auto total = web_client::JsonRequestTotalTime().Override(std::chrono::milliseconds(1000));
      dripped = client.post(server.url("/drip"));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(dripped.error_code == client.too_slow || dripped.error_code == client.too_slow_under_wine)
        << dripped.error_code;
    EXPECT_FALSE(dripped.JsonOk());
    // The whole reply takes 10 s; the bound ends it at about 1 s (a loaded machine adds some).
    EXPECT_LT(took, std::chrono::seconds(7));
  }
}

// A transfer held by a silent server ends once its abort flag is set, long before any limit.
TEST_F(CurlClientTest, AbortFlagEndsAHeldPost) {
  LoopbackServer server;
  server.Handle("POST", "/held", [](const HttpRequest&) { return HttpReply{200, "{}", "application/json", {}}; });
  test::HttpFaults faults;
  faults.stall = test::Stall{};
  server.SetFaults("/held", faults);
  std::atomic<bool> abort{false};
  std::thread releaser([&] {
    if (server.WaitForStalled(1, std::chrono::seconds(60))) abort = true;
  });
  const HttpResult result = CurlPerformPost(server.url("/held"), nullptr, "{}", 0, 0, "", &abort);
  releaser.join();
  EXPECT_TRUE(abort.load());
  EXPECT_EQ(result.error_code, CURLE_ABORTED_BY_CALLBACK);
  server.ReleaseStalls();
}

TEST_F(CurlClientTest, DownloadWritesBytesAndJudgesRedirectsAndMissingFolders) {
  LoopbackServer server;
  std::string payload(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) >> 3);
  server.ServeBytes("/big.bin", payload);
  server.Handle("GET", "/moved", [&](const HttpRequest&) {
    return HttpReply{302, "moved", "text/plain", {{"Location", server.url("/big.bin")}}};
  });
  test::ScratchDir dir;

  HttpResult ok = CurlDownloadFile(server.url("/big.bin"), (dir / L"big.bin").wstring(), kRoomy);
  EXPECT_EQ(ok.error_code, 0);
  EXPECT_EQ(ok.http_code, 200);
  EXPECT_TRUE(ok.body.empty());
  EXPECT_NE(ok.headers.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(test::ReadFileBytes(dir / L"big.bin") == payload);

  HttpResult moved = CurlDownloadFile(server.url("/moved"), (dir / L"moved").wstring(), kRoomy);
  EXPECT_EQ(moved.http_code, 302);
  EXPECT_EQ(moved.error_code, kCurlRedirectNotFollowed);
  EXPECT_FALSE(moved.TransferOk());
  EXPECT_EQ(server.requests("/big.bin").size(), 1u);  // not followed

  HttpResult missing = CurlDownloadFile(server.url("/big.bin"), (dir / L"no-such-folder" / L"f").wstring(), kRoomy);
  EXPECT_EQ(missing.http_code, 0);
  EXPECT_EQ(missing.error_code, ENOENT);

  EXPECT_EQ(server.requests("/big.bin").size(), 1u);  // nothing transferred

  // Success, then the redirect as a failure with "null" for body; the target that could not be
  // opened made no transfer and is not reported.
  auto events = reports_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Download");
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "0");
  EXPECT_EQ(events[0].params.count("cgi_request_body"), 0u);
  EXPECT_EQ(events[1].params.at("cgi_request_result"), "-1");
  EXPECT_EQ(events[1].params.at("cgi_request_body"), "null");
  EXPECT_EQ(events[1].params.at("cgi_request_http_code"), "302");
  EXPECT_EQ(std::stoull(events[1].params.at("count")), std::stoull(events[0].params.at("count")) + 1);
}

// A download is held to its bound: a longer body, announced or not, ends the transfer with
// CURLE_FILESIZE_EXCEEDED and nothing past the bound reaches the file; a body of exactly the
// bound, announced or not, is a download.
TEST_F(CurlClientTest, DownloadIsHeldToItsBound) {
  constexpr uint64_t kBound = 64 * 1024;
  const std::string exact(kBound, 'e');
  LoopbackServer server;
  server.ServeBytes("/larger", std::string(kBound + 1, 'l'));
  server.ServeBytes("/exact", exact);
  // No Content-Length: these end when the server closes, the first one far past the bound.
  server.ServeBytes("/endless", exact);
  server.ServeBytes("/unannounced", exact);
  test::HttpFaults endless;
  endless.unannounced_bytes = 64 * kBound;
  server.SetFaults("/endless", endless);
  test::HttpFaults unannounced;
  unannounced.unannounced_bytes = kBound;
  server.SetFaults("/unannounced", unannounced);
  struct Case {
    const char* what;
    std::string url;
    int32_t error;
  };
  const Case cases[] = {
      {"announced past the bound", server.url("/larger"), CURLE_FILESIZE_EXCEEDED},
      {"no length, a body that does not end", server.url("/endless"), CURLE_FILESIZE_EXCEEDED},
      {"announced, the bound", server.url("/exact"), CURLE_OK},
      {"no length, the bound", server.url("/unannounced"), CURLE_OK},
  };
  test::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path target = dir / L"f";
    const HttpResult result = CurlDownloadFile(c.url, target.wstring(), kBound);
    EXPECT_EQ(result.error_code, c.error);
    EXPECT_EQ(result.TransferOk(), c.error == CURLE_OK);
    if (c.error == CURLE_OK) {
      EXPECT_EQ(test::ReadFileBytes(target), exact);
    } else {
      EXPECT_LE(std::filesystem::file_size(target), kBound);
    }
  }
}

// A download held to a bound gets that bound's time at the floor rate, an allowance for the
// start on top, on both transports: one that drips in just fast enough to pass the stall rule
// ends there with the time-out's own error, not at its last byte (here 64 KiB at 200 bytes a
// second, 320 s away), and WinHTTP leaves no file. The program's figures: the newer
// installer's 32 MiB get 18 min 4 s, a picture's 4 MiB 3 min 8 s.
TEST_F(CurlClientTest, DownloadsEndAtTheirBoundsTime) {
  using std::chrono::milliseconds;
  EXPECT_EQ(web_client::DownloadTotalTime(32u << 20), milliseconds(1084000));
  EXPECT_EQ(web_client::DownloadTotalTime(4u << 20), milliseconds(188000));
  EXPECT_EQ(web_client::DownloadTotalTime(0), milliseconds(60000));
  EXPECT_EQ(web_client::DownloadTotalTime(UINT64_MAX), web_client::kLongestDownloadTime) << "no bound, no overflow";

  constexpr uint64_t kBound = 64 * 1024;
  LoopbackServer server;
  server.ServeBytes("/drip", std::string(kBound, 'd'));
  test::HttpFaults drip;
  drip.bytes_per_second = 200;
  server.SetFaults("/drip", drip);
  auto floor = web_client::DownloadFloorRate().Override({kBound, milliseconds(500)});
  test::ScratchDir dir;
  const std::filesystem::path target = dir / L"drip";
  WinHttpCancel cancel;
  struct Client {
    const char* name;
    std::function<HttpResult()> download;
    int32_t too_slow;
    int32_t too_slow_under_wine;  // Wine's WinHTTP gives its socket's error for a receive time-out
    bool leaves_no_file;
  };
  const Client clients[] = {
      {"curl", [&] { return CurlDownloadFile(server.url("/drip"), target.wstring(), kBound); },
       CURLE_OPERATION_TIMEDOUT, CURLE_OPERATION_TIMEDOUT, false},
      {"winhttp", [&] { return WinHttpDownloadFile(server.url("/drip"), target.wstring(), kBound, nullptr); },
       ERROR_WINHTTP_TIMEOUT, WSAETIMEDOUT, true},
      {"winhttp, cancellable",
       [&] { return WinHttpDownloadFile(server.url("/drip"), target.wstring(), kBound, nullptr, &cancel); },
       ERROR_WINHTTP_TIMEOUT, WSAETIMEDOUT, true},
  };
  for (const Client& client : clients) {
    SCOPED_TRACE(client.name);
    std::filesystem::remove(target);
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = client.download();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(result.error_code == client.too_slow || result.error_code == client.too_slow_under_wine)
        << result.error_code;
    EXPECT_FALSE(result.TransferOk());
    if (client.leaves_no_file) {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, std::chrono::seconds(30));
  }
}

// A gateway request that began on https follows a redirect only to https: on plain http its
// body, signature and device id would go out in the clear (a 307 sends them again) and anyone
// on the way could answer. One that began on http may be sent on as before.
TEST_F(CurlClientTest, HttpsRequestNeverFollowsARedirectToHttp) {
  LoopbackServer secure(LoopbackServer::Transport::kHttps);
  LoopbackServer plain;
  for (LoopbackServer* server : {&secure, &plain}) {
    server->Handle("POST", "/answer",
                   [](const HttpRequest&) { return HttpReply{200, "{\"ok\":1}", "application/json", {}}; });
  }
  secure.Handle("POST", "/to-http", test::RedirectTo(plain.url("/answer"), 307));
  secure.Handle("POST", "/to-https", test::RedirectTo(secure.url("/answer"), 307));
  plain.Handle("POST", "/to-http", test::RedirectTo(plain.url("/answer"), 307));
  struct Case {
    const char* what;
    std::string url;
    bool followed;
  };
  const Case cases[] = {
      {"https to http", secure.url("/to-http"), false},
      {"HTTPS in capitals to http", "HTTPS" + secure.url("/to-http").substr(5), false},
      {"https to https", secure.url("/to-https"), true},
      {"http to http", plain.url("/to-http"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plain.ClearRequests();
    CurlClient client;
    client.url = c.url;
    client.body = "{\"source_id\":\"s\"}";
    HttpResult result;
    client.Post(result);
    if (c.followed) {
      EXPECT_EQ(result.error_code, CURLE_OK);
      EXPECT_EQ(result.http_code, 200);
      EXPECT_EQ(result.body, "{\"ok\":1}");
    } else {
      EXPECT_EQ(result.error_code, CURLE_UNSUPPORTED_PROTOCOL);
      EXPECT_FALSE(result.JsonOk());
      EXPECT_TRUE(plain.requests().empty());
    }
  }
  // The plain POST takes the same path.
  plain.ClearRequests();
  EXPECT_EQ(CurlPostJson(secure.url("/to-http"), "{}", 5000, 5000).error_code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(CurlClientTest, UploadSendsThreeFormPartsAndMonitorKeepsOnlyAPrefix) {
  test::RawHttpServer wire("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nstored");
  test::ScratchDir dir;
  std::string file(200 * 1024, 'u');
  file[0] = '\x01';
  test::WriteFileBytes(dir / L"log.7z", file);

  HttpResult result = CurlUploadFile(wire.url("/upload"), (dir / L"log.7z").wstring());
  EXPECT_EQ(result.error_code, 0);
  EXPECT_EQ(result.http_code, 200);
  EXPECT_TRUE(result.body.empty());
  // An empty file is sent as one; a missing file is not sent at all, and fails.
  test::WriteFileBytes(dir / L"empty.7z", "");
  HttpResult empty = CurlUploadFile(wire.url("/upload"), (dir / L"empty.7z").wstring());
  EXPECT_EQ(empty.http_code, 200);
  HttpResult missing = CurlUploadFile(wire.url("/upload"), (dir / L"missing.7z").wstring());
  EXPECT_EQ(missing.error_code, CURLE_READ_ERROR);
  EXPECT_FALSE(missing.TransferOk());

  ASSERT_EQ(wire.requests().size(), 2u);
  for (const auto& [request, content] : {std::pair{wire.requests()[0], file}, std::pair{wire.requests()[1], std::string()}}) {
    EXPECT_NE(request.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
    EXPECT_NE(request.find("name=\"cache-control:\"\r\n\r\nno-cache\r\n"), std::string::npos);
    EXPECT_NE(request.find("name=\"content-type:\"\r\n\r\nmultipart/form-data\r\n"), std::string::npos);
    const size_t file_part = request.find("name=\"file\"; filename=\"data\"");
    ASSERT_NE(file_part, std::string::npos);
    EXPECT_NE(request.find("\r\n\r\n" + content + "\r\n--", file_part), std::string::npos);
  }

  // A failed upload of a big file: its size and a short printable prefix, never the file.
  LoopbackServer server;
  server.Handle("POST", "/upload", [](const HttpRequest&) { return HttpReply{503, "busy", "text/plain", {}}; });
  HttpResult busy = CurlUploadFile(server.url("/upload"), (dir / L"log.7z").wstring());
  EXPECT_EQ(busy.http_code, 503);
  auto events = reports_.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Post");
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "0");
  EXPECT_EQ(events[2].params.at("cgi_request_result"), "-1");
  EXPECT_EQ(events[2].params.at("cgi_request_error_code"), std::to_string(CURLE_READ_ERROR));
  EXPECT_EQ(events[3].params.at("cgi_request_result"), "-1");
  const std::string described = events[3].params.at("cgi_request_body");
  EXPECT_LT(described.size(), 200u);
  EXPECT_NE(described.find("204800 bytes"), std::string::npos);
  EXPECT_NE(described.find(".uuuu"), std::string::npos);
}

TEST_F(CurlClientTest, FailedSignedPostReportsNoSignatureHeaders) {
  LoopbackServer server;
  server.Handle("POST", "/fail", [](const HttpRequest&) { return HttpReply{404, "nope", "text/plain", {}}; });
  CurlClient client;
  client.url = server.url("/fail");
  client.body = "{\"source_id\":\"s\"}";
  HttpResult result;
  client.Post(result);
  EXPECT_EQ(result.http_code, 404);

  auto events = reports_.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& params = events[0].params;
  EXPECT_EQ(params.at("cgi_request_url"), client.url);
  EXPECT_EQ(params.at("cgi_request_result"), "-1");
  EXPECT_EQ(params.at("cgi_request_http_code"), "404");
  EXPECT_EQ(params.at("cgi_request_error_code"), "0");
  EXPECT_EQ(params.at("cgi_request_body"), client.body);
  EXPECT_EQ(params.at("cgi_request_response_body"), "nope");
  EXPECT_EQ(params.at("type"), "1");
  EXPECT_EQ(params.count("cgi_request_comsume"), 1u);
  for (const auto& [key, value] : params) {
    EXPECT_EQ(value.find("Ual-Access-Signature"), std::string::npos) << key;
    EXPECT_EQ(value.find(kDeviceId), std::string::npos) << key;
  }
}

// Elevated, every transfer names its proxy: the machine's WinHTTP setting, or none (also when
// the setting cannot be read). The environment's proxy variables, which the user controls, are
// never read; not elevated, libcurl's own defaults (the environment's variables) still serve.
TEST_F(CurlClientTest, ElevatedTransfersTakeTheMachineProxyNeverTheEnvironments) {
  LoopbackServer target;
  LoopbackServer machine_proxy;
  LoopbackServer environment_proxy;
  target.ServeBytes("/p", "direct");
  target.Handle("POST", "/p", [](const HttpRequest&) { return HttpReply{200, "direct", "text/plain", {}}; });
  test::ScratchDir dir;
  enum class Via { kDirect, kMachineProxy, kEnvironmentProxy };
  struct Case {
    const char* what;
    bool elevated;
    DWORD machine_read;  // the reader's result
    bool machine_names_proxy;
    const wchar_t* environment_no_proxy;
    Via via;
  };
  const Case cases[] = {
      {"elevated, machine setting direct", true, 0, false, nullptr, Via::kDirect},
      {"elevated, machine proxy, environment bypasses it", true, 0, true, L"127.0.0.1", Via::kMachineProxy},
      {"elevated, machine setting unreadable", true, ERROR_ACCESS_DENIED, true, nullptr, Via::kDirect},
      {"not elevated", false, 0, true, nullptr, Via::kEnvironmentProxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnvironment environment;
    ASSERT_TRUE(environment.Set(L"ALL_PROXY", L"http://127.0.0.1:" + std::to_wstring(environment_proxy.port())));
    ASSERT_TRUE(environment.Set(L"NO_PROXY", c.environment_no_proxy
                                                 ? std::optional<std::wstring>(c.environment_no_proxy)
                                                 : std::nullopt));
    auto elevated = web_client::ProxySeams::Elevated().Override([&] { return c.elevated; });
    auto machine = web_client::ProxySeams::MachineProxy().Override([&](web_client::MachineProxySetting& setting) {
      if (c.machine_names_proxy) setting.proxy = L"127.0.0.1:" + std::to_wstring(machine_proxy.port());
      return c.machine_read;
    });
    for (LoopbackServer* server : {&target, &machine_proxy, &environment_proxy}) server->ClearRequests();

    CurlPostJson(target.url("/p"), "{}", 5000, 5000);
    CurlDownloadFile(target.url("/p"), (dir / L"p").wstring(), kRoomy);

    EXPECT_EQ(target.requests().size(), c.via == Via::kDirect ? 2u : 0u);
    EXPECT_EQ(machine_proxy.requests().size(), c.via == Via::kMachineProxy ? 2u : 0u);
    EXPECT_EQ(environment_proxy.requests().size(), c.via == Via::kEnvironmentProxy ? 2u : 0u);
    // A proxy is asked with the whole URL on the request line.
    for (const HttpRequest& got : machine_proxy.requests()) EXPECT_EQ(got.target, target.url("/p"));
  }
}

// The machine's WinHTTP lists in libcurl's form: the URL scheme's own entry, else the entry for
// every scheme, else none; bypass entries libcurl can hold.
TEST(CurlProxyForTest, TakesTheSchemesEntryAndTheBypassLibcurlCanHold) {
  struct Case {
    const wchar_t* proxy;
    const wchar_t* bypass;
    const char* url;
    const char* want_proxy;
    const char* want_no_proxy;
  };
  const Case cases[] = {
      {L"10.0.0.1:8080", L"", "https://h/x", "10.0.0.1:8080", ""},
      {L"http=a:1;https=b:2", L"", "https://h/x", "b:2", ""},
      {L"http=a:1;HTTPS=b:2", L"", "http://h/x", "a:1", ""},
      {L"http=a:1", L"", "https://h/x", "", ""},
      {L"ftp=c:3  http://d:4", L"", "https://h/x", "http://d:4", ""},
      {L"", L"*", "https://h/x", "", ""},
      {L"p:1", L"<local>;*.corp.example; 10.*;host.example	192.168.1.5 http://web.example", "https://h/x", "p:1",
       ".corp.example,host.example,192.168.1.5,web.example"},
      {L"p:1", L"*", "https://h/x", "p:1", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << WideToUtf8(c.proxy) << " | " << WideToUtf8(c.bypass) << " | " << c.url);
    const web_client::CurlProxy got = web_client::CurlProxyFor({c.proxy, c.bypass}, c.url);
    EXPECT_EQ(got.proxy, c.want_proxy);
    EXPECT_EQ(got.no_proxy, c.want_no_proxy);
  }
}

}  // namespace

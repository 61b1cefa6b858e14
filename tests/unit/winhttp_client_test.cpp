// The WinHTTP fallback client over plain-HTTP loopback servers: large and length-less replies,
// progress, charset decoding, error replies, refusal of an untrusted certificate and trust in
// the admin's bundle, the user's proxy only when not elevated, header parsing of huge headers,
// and failures that must not read as success.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <winhttp.h>

#include "base/registry.h"
#include "base/system_helpers.h"
#include "loopback_server.h"
#include "portable/webclient/proxy_choice.h"
#include "portable/webclient/transfer_policy.h"
#include "portable/webclient/winhttp_client.h"
#include "raw_http_server.h"
#include "event_capture.h"
#include "registry_redirect.h"
#include "scratch.h"
#include "test_certs.h"

namespace {

using test::HttpReply;
using test::HttpRequest;
using test::LoopbackServer;

// Room for every download of these tests: the bound's own test sets its own.
constexpr uint64_t kRoomy = 64u * 1024 * 1024;

class WinHttpClientTest : public testing::Test {
 protected:
  test::EventCapture reports_;
  test::ScratchDir dir_;
};

TEST_F(WinHttpClientTest, LargeDownloadArrivesWholeWithProgress) {
  LoopbackServer server;
  std::string payload(2 * 1024 * 1024 + 333, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7919 >> 5);
  server.ServeBytes("/big", payload);
  std::vector<double> progress;
  HttpResult result =
      WinHttpDownloadFile(server.url("/big"), (dir_ / L"big").wstring(), kRoomy,
                          [&](double p) { progress.push_back(p); });
  EXPECT_EQ(result.error_code, 0);
  EXPECT_EQ(result.http_code, 200);
  EXPECT_TRUE(result.body.empty());
  EXPECT_NE(result.headers.find("Content-Length: " + std::to_string(payload.size())), std::string::npos);
  EXPECT_TRUE(test::ReadFileBytes(dir_ / L"big") == payload);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);

  auto events = reports_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Download");
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "0");
}

// Progress needs a length; the header's name is matched in any letter case.
TEST_F(WinHttpClientTest, ProgressNeedsAContentLengthInAnyLetterCase) {
  const std::string body(50000, 'n');
  struct Case {
    std::string length_header;
    bool progress;
  };
  for (const Case& c : {Case{"", false}, Case{"content-length: 50000\r\n", true}, Case{"CONTENT-LENGTH:50000\r\n", true}}) {
    test::RawHttpServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n" + c.length_header + "\r\n" + body);
    std::vector<double> progress;
    HttpResult result =
        WinHttpDownloadFile(server.url("/x"), (dir_ / L"x").wstring(), kRoomy,
                            [&](double p) { progress.push_back(p); });
    EXPECT_EQ(result.error_code, 0) << c.length_header;
    EXPECT_EQ(test::ReadFileBytes(dir_ / L"x"), body) << c.length_header;
    EXPECT_EQ(!progress.empty(), c.progress) << c.length_header;
    if (c.progress && !progress.empty()) {
      EXPECT_DOUBLE_EQ(progress.back(), 100.0);
    }
  }
}

// The fallback's download is held to its bound: a longer body, announced (refused before its
// first byte) or not, ends with ERROR_FILE_TOO_LARGE and leaves no file; a body of exactly the
// bound, announced or not, is a download.
TEST_F(WinHttpClientTest, DownloadIsHeldToItsBound) {
  constexpr uint64_t kBound = 64 * 1024;
  const std::string exact(kBound, 'e');
  LoopbackServer server;
  server.ServeBytes("/larger", std::string(3 * 1024 * 1024, 'l'));
  server.ServeBytes("/exact", exact);
  // No Content-Length: these end when the server closes, the first one far past the bound.
  server.ServeBytes("/endless", exact);
  server.ServeBytes("/unannounced", exact);
  test::HttpFaults endless;
  endless.unannounced_bytes = 48 * kBound;
  server.SetFaults("/endless", endless);
  test::HttpFaults unannounced;
  unannounced.unannounced_bytes = kBound;
  server.SetFaults("/unannounced", unannounced);
  struct Case {
    const char* what;
    std::string url;
    DWORD error;
  };
  const Case cases[] = {
      {"announced past the bound", server.url("/larger"), ERROR_FILE_TOO_LARGE},
      {"no length, a body that would grow past the bound", server.url("/endless"), ERROR_FILE_TOO_LARGE},
      {"announced, the bound", server.url("/exact"), ERROR_SUCCESS},
      {"no length, the bound", server.url("/unannounced"), ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path target = dir_ / L"f";
    const HttpResult result = WinHttpDownloadFile(c.url, target.wstring(), kBound, nullptr);
    EXPECT_EQ(result.error_code, static_cast<int32_t>(c.error));
    EXPECT_EQ(result.http_code, 200);
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(test::ReadFileBytes(target), exact);
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    std::filesystem::remove(target);
  }
}

// The body goes to the file as it arrives, never whole into memory first: while the server
// holds the rest of its answer, what came before is on the disk already. Cancelled then, the
// download leaves no file.
TEST_F(WinHttpClientTest, DownloadStreamsToTheFileAndACancelLeavesNone) {
  constexpr size_t kSent = 256 * 1024;
  const std::string payload(1024 * 1024, 's');
  LoopbackServer server;
  server.ServeBytes("/f", payload);
  test::HttpFaults hold;
  hold.stall = test::Stall{test::Stall::kUntilReleased, kSent};
  const std::filesystem::path target = dir_ / L"f";
  auto on_disk = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(target, ec);
    return ec ? uintmax_t{0} : size;
  };
  auto wait_for_sent_bytes_on_disk = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (on_disk() < kSent && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return on_disk();
  };
  for (const bool cancel_it : {false, true}) {
    SCOPED_TRACE(cancel_it ? "cancelled" : "released");
    server.SetFaults("/f", hold);
    WinHttpCancel cancel;
    auto download = std::async(std::launch::async, [&] {
      return WinHttpDownloadFile(server.url("/f"), target.wstring(), kRoomy, nullptr, &cancel);
    });
    ASSERT_TRUE(server.WaitForStalled(1));
    EXPECT_EQ(wait_for_sent_bytes_on_disk(), kSent);
    if (cancel_it) cancel.Cancel();
    server.ClearFaults("/f");
    server.ReleaseStalls();
    const HttpResult result = download.get();
    if (cancel_it) {
      EXPECT_EQ(result.error_code, static_cast<int32_t>(ERROR_WINHTTP_OPERATION_CANCELLED));
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      EXPECT_EQ(result.error_code, 0);
      EXPECT_TRUE(test::ReadFileBytes(target) == payload);
      std::filesystem::remove(target);
    }
  }
}

// The charset is the first "charset=" followed by a name, found in one pass over any length.
TEST(ReplyCharsetTest, FirstNamedCharsetInOnePass) {
  const std::wstring long_name(60000, L'a');
  struct Case {
    std::wstring headers, expected;
  };
  const std::vector<Case> cases = {
      {L"Content-Type: text/html; charset=GBK\r\n", L"GBK"},
      {L"a: charset=;\r\nb: CharSet=utf-8\r\nc: charset=x_y\r\n", L"utf-8"},  // first with a name
      {L"Content-Type: text/plain\r\n", L""},
      {L"charset=", L""},
      // A run of tens of thousands of name characters (a recursive matcher overflowed the stack).
      {L"X-Note: charset=" + long_name + L"\r\n", long_name},
      {L"X-Pad: " + std::wstring(60000, L'-') + L"\r\nContent-Type: a; charset=utf-8\r\n", L"utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(FindReplyCharset(c.headers), c.expected) << WideToUtf8(c.headers.substr(0, 60));
}

// Replies whose headers add up to tens of kilobytes are read whole by the real client.
TEST_F(WinHttpClientTest, HugeHeadersAreParsedWithoutCrashing) {
  const std::string body = "{\"k\":\"\xC3\xA9\"}";
  std::string filler;
  for (int i = 0; i < 60; ++i) filler += "X-Note-" + std::to_string(i) + ": charset=" + std::string(1000, 'a') + "\r\n";
  test::RawHttpServer server("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json; charset=UTF-8\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n" + filler + "\r\n" + body);
  std::vector<double> progress;
  WinHttpClient client(Utf8ToWide(server.url("/h")), [&](double p) { progress.push_back(p); });
  client.Request(true, L"GET");
  EXPECT_EQ(client.last_error(), 0u);
  EXPECT_EQ(client.WinHttpStatusText(), L"200");
  EXPECT_EQ(client.charset(), L"UTF-8");
  EXPECT_EQ(client.content_length(), body.size());
  EXPECT_EQ(WideToUtf8(client.response_text()), body);
  EXPECT_GT(client.response_headers().size(), 60000u);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);
}

// Nothing sent, or nothing stored: each comes back with its real cause, never as success or
// as a bare 404 without an error.
TEST_F(WinHttpClientTest, FailuresBeforeSendingOrWritingCarryTheirCause) {
  for (const std::string& url : {std::string("not a url"), std::string("ftp://127.0.0.1/x"),
                                 "http://" + std::string(400, 'h') + "/x"}) {
    HttpResult result = WinHttpDownloadFile(url, (dir_ / L"u").wstring(), kRoomy, nullptr);
    EXPECT_EQ(result.http_code, 404) << url;
    EXPECT_NE(result.error_code, 0) << url;
    EXPECT_FALSE(result.TransferOk()) << url;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / L"u"));

  LoopbackServer server;
  server.ServeBytes("/f", "payload");
  reports_.Clear();
  const HttpResult unwritable =
      WinHttpDownloadFile(server.url("/f"), (dir_ / L"missing" / L"f").wstring(), kRoomy, nullptr);
  EXPECT_EQ(unwritable.http_code, 200);
  EXPECT_EQ(unwritable.error_code, ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(unwritable.TransferOk());
  ASSERT_EQ(reports_.events().size(), 1u);
  EXPECT_EQ(reports_.events()[0].params.at("cgi_request_result"), "-1");
}

// A name planted first at the download's path (a second name of another file, or a link) is
// replaced as itself and never written through.
TEST_F(WinHttpClientTest, PlantedNameAtTheTargetIsReplacedNotWrittenThrough) {
  LoopbackServer server;
  server.ServeBytes("/f", "payload");
  test::ScratchDir outside(L"outside");
  const std::filesystem::path secret = outside / L"secret";
  test::WriteFileBytes(secret, "secret");
  const std::filesystem::path target = dir_ / L"f.part";
  ASSERT_TRUE(::CreateHardLinkW(target.c_str(), secret.c_str(), nullptr)) << ::GetLastError();
  const HttpResult result = WinHttpDownloadFile(server.url("/f"), target.wstring(), kRoomy, nullptr);
  EXPECT_TRUE(result.TransferOk()) << result.error_code;
  EXPECT_EQ(test::ReadFileBytes(target), "payload");
  EXPECT_EQ(test::ReadFileBytes(secret), "secret");
}

TEST_F(WinHttpClientTest, EmptyReplyLeavesExistingFileAndEmptyUrlFailsAtOnce) {
  LoopbackServer server;
  server.ServeBytes("/empty", "");
  test::WriteFileBytes(dir_ / L"keep", "old contents");
  HttpResult result = WinHttpDownloadFile(server.url("/empty"), (dir_ / L"keep").wstring(), kRoomy, nullptr);
  EXPECT_EQ(result.http_code, 200);
  EXPECT_EQ(test::ReadFileBytes(dir_ / L"keep"), "old contents");

  HttpResult no_url = WinHttpDownloadFile("", (dir_ / L"none").wstring(), kRoomy, nullptr);
  EXPECT_EQ(no_url.error_code, 3);
  EXPECT_EQ(no_url.http_code, 404);
  EXPECT_FALSE(std::filesystem::exists(dir_ / L"none"));
}

TEST_F(WinHttpClientTest, PostSendsHeadersAndBodyAndDecodesByCharset) {
  LoopbackServer server;
  // "é" in UTF-8: decoded as UTF-8 when the reply says so (any case), with the ANSI page otherwise.
  const std::string reply = "{\"name\":\"\xC3\xA9\"}";
  server.Handle("POST", "/utf8", [&](const HttpRequest&) { return HttpReply{200, reply, "application/json; charset=UTF-8", {}}; });
  server.Handle("POST", "/gbk", [&](const HttpRequest&) { return HttpReply{200, reply, "application/json; charset=gbk", {}}; });
  const std::string body = "{\"id\":\"" + std::string(3000, 'q') + "\"}";

  HttpResult utf8 = WinHttpPostJson(server.url("/utf8"), body, "");
  EXPECT_EQ(utf8.error_code, 0);
  EXPECT_EQ(utf8.http_code, 200);
  EXPECT_EQ(utf8.body, reply);
  ASSERT_EQ(server.requests("/utf8").size(), 1u);
  const HttpRequest got = server.requests("/utf8")[0];
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(got.header("Ual-Access-Businessid"), "pc_cvn");
  EXPECT_EQ(got.header("User-Agent"), "corvane_install");

  HttpResult gbk = WinHttpPostJson(server.url("/gbk"), body, "application/json");
  wchar_t ansi[64] = {};
  ::MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, reply.data(), static_cast<int>(reply.size()), ansi, 63);
  EXPECT_EQ(gbk.body, WideToUtf8(ansi));
  EXPECT_EQ(server.requests("/gbk")[0].header("Content-Type"), "application/json");
}

TEST_F(WinHttpClientTest, ErrorReplyKeepsItsBodyAndIsReportedAsFailure) {
  LoopbackServer server;
  server.Handle("POST", "/broken", [](const HttpRequest&) { return HttpReply{500, "{\"err\":\"db\"}", "application/json", {}}; });
  HttpResult result = WinHttpPostJson(server.url("/broken"), "{}", "");
  EXPECT_EQ(result.http_code, 500);
  EXPECT_EQ(result.error_code, 0);
  EXPECT_EQ(result.body, "{\"err\":\"db\"}");
  EXPECT_FALSE(result.TransferOk());

  auto events = reports_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "-1");
  EXPECT_EQ(events[0].params.at("cgi_request_http_code"), "500");
  EXPECT_EQ(events[0].params.at("cgi_request_body"), "{}");
  EXPECT_EQ(events[0].params.at("cgi_request_response_body"), "{\"err\":\"db\"}");
  EXPECT_NE(events[0].params.at("cgi_request_response_header").find("HTTP/1.1 500"), std::string::npos);
}

TEST_F(WinHttpClientTest, UntrustedCertificateIsRefused) {
  LoopbackServer server(LoopbackServer::Transport::kHttpsUntrusted);
  server.ServeBytes("/f", "secret");
  HttpResult result = WinHttpDownloadFile(server.url("/f"), (dir_ / L"f").wstring(), kRoomy, nullptr);
  EXPECT_NE(result.error_code, 0);
  EXPECT_EQ(result.http_code, 404);
  EXPECT_FALSE(std::filesystem::exists(dir_ / L"f"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WinHttpClientTest, SilentServerEndsInReceiveTimeOut) {
  LoopbackServer server;
  server.ServeBytes("/silent", "late");
  test::HttpFaults faults;
  faults.stall = test::Stall{};
  server.SetFaults("/silent", faults);
  WinHttpClient client(server.wurl("/silent"), nullptr);
  client.receive_timeout_ms = 500;
  client.Request(false, L"GET");
  EXPECT_NE(client.last_error(), 0u);
  EXPECT_EQ(client.WinHttpStatusText(), L"404");
  EXPECT_EQ(client.send_count(), 3);
  server.ReleaseStalls();
}

TEST_F(WinHttpClientTest, RefusedConnectionIsTriedThreeTimesThenFails) {
  test::RefusingPort refusing;
  const std::string url = refusing.url("/x");
  WinHttpClient client(Utf8ToWide(url), nullptr);
  client.Request(false, L"GET");
  EXPECT_EQ(client.send_count(), 3);
  EXPECT_NE(client.last_error(), 0u);
  EXPECT_EQ(client.WinHttpStatusText(), L"404");

  HttpResult result = WinHttpPostJson(url, "{}", "");
  EXPECT_EQ(result.http_code, 404);
  EXPECT_NE(result.error_code, 0);
  ASSERT_EQ(reports_.events().size(), 1u);
  EXPECT_EQ(reports_.events()[0].params.at("cgi_request_result"), "-1");
}

// Over HTTPS the client trusts what libcurl's transfers trust: a server issued by the CA of the
// admin's bundle is served; a self-signed one is refused by the client's own chain check, with
// WinHTTP's code for an unknown authority, and nothing is written.
TEST_F(WinHttpClientTest, HttpsTrustsTheAdminsBundle) {
  // The servers' OpenSSL reads the machine registry once, before the registry is redirected.
  { LoopbackServer warm_up(LoopbackServer::Transport::kHttps); }
  test::ScopedRegistryRedirect registry;
  ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, web_client::kProductKey, web_client::kCaBundleValue,
                           test::TestCaBundlePath().wstring()));
  struct Case {
    const char* what;
    LoopbackServer::Transport transport;
    bool served;
  };
  const Case cases[] = {
      {"issued by the bundle's CA", LoopbackServer::Transport::kHttps, true},
      {"self-signed", LoopbackServer::Transport::kHttpsUntrusted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(c.transport);
    server.ServeBytes("/f", "secret");
    const std::filesystem::path target = dir_ / (c.served ? L"served" : L"refused");
    const HttpResult result = WinHttpDownloadFile(server.url("/f"), target.wstring(), kRoomy, nullptr);
    if (c.served) {
      EXPECT_EQ(result.error_code, 0);
      EXPECT_EQ(result.http_code, 200);
      EXPECT_EQ(test::ReadFileBytes(target), "secret");
    } else {
      EXPECT_EQ(result.error_code, ERROR_WINHTTP_SECURE_INVALID_CA);
      EXPECT_EQ(result.http_code, 404);
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

bool RunningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// An HTTPS server is judged once the connection is secured and before the request's first byte:
// when the verdict falls the server has had nothing of the request, a refused server's request
// is closed there and never read from, and the refusal is reported with its cause. (Wine's
// WinHTTP still sends a request closed in that callback, so only Windows shows the refused
// server receiving nothing at all.)
TEST_F(WinHttpClientTest, ServerIsJudgedBeforeTheRequestGoesOut) {
  // The servers' OpenSSL reads the machine registry once, before the registry is redirected.
  { LoopbackServer warm_up(LoopbackServer::Transport::kHttps); }
  test::ScopedRegistryRedirect registry;
  // With a bundle named, WinHTTP leaves an unknown authority to the client's own judgement.
  ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, web_client::kProductKey, web_client::kCaBundleValue,
                           test::TestCaBundlePath().wstring()));
  LoopbackServer untrusted(LoopbackServer::Transport::kHttpsUntrusted);
  untrusted.ServeBytes("/f", "secret");
  std::vector<size_t> received_when_judged;
  auto judging = WinHttpSeams::Judging().Override([&] { received_when_judged.push_back(untrusted.recorded()); });

  WinHttpClient client(untrusted.wurl("/f"), nullptr);
  client.Request(false, L"GET");

  EXPECT_EQ(received_when_judged, std::vector<size_t>{0});
  EXPECT_EQ(client.last_error(), static_cast<DWORD>(ERROR_WINHTTP_SECURE_INVALID_CA));
  EXPECT_EQ(client.send_count(), 1);
  EXPECT_TRUE(client.response_bytes().empty());
  EXPECT_TRUE(client.response_headers().empty());
  EXPECT_EQ(client.WinHttpStatusText(), L"404");
  if (!RunningUnderWine()) {
    EXPECT_TRUE(untrusted.requests().empty());
  }
}

// Elevated, the session goes through the machine's WinHTTP setting as the proxy rule reads it
// for every client; not elevated, WinHTTP's own default serves and the rule reads nothing.
TEST_F(WinHttpClientTest, ElevatedSessionTakesTheMachineProxyOfTheSharedRule) {
  LoopbackServer target;
  LoopbackServer machine_proxy;
  target.ServeBytes("/f", "direct");
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated);
    target.ClearRequests();
    machine_proxy.ClearRequests();
    int reads = 0;
    auto is_elevated = web_client::ProxySeams::Elevated().Override([elevated] { return elevated; });
    auto machine = web_client::ProxySeams::MachineProxy().Override([&](web_client::MachineProxySetting& setting) {
      ++reads;
      setting.proxy = L"127.0.0.1:" + std::to_wstring(machine_proxy.port());
      return DWORD{0};
    });
    WinHttpDownloadFile(target.url("/f"), (dir_ / L"f").wstring(), kRoomy, nullptr);
    EXPECT_EQ(reads, elevated ? 1 : 0);
    if (elevated) {
      EXPECT_TRUE(target.requests().empty());
      const auto asked = machine_proxy.requests();
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].header("Host"), "127.0.0.1:" + std::to_string(target.port()));
    } else {
      EXPECT_EQ(target.requests().size(), 1u);
      EXPECT_TRUE(machine_proxy.requests().empty());
    }
  }
}

// Elevated, a failed send is never retried through the proxy the user's settings name (only the
// machine's WinHTTP setting, the session's, serves): those settings are not even read. Not
// elevated, each failed send reads them. (Wine's WinHTTP does not send through a proxy set on a
// request, so what reaches a proxy cannot be watched here.)
TEST_F(WinHttpClientTest, UsersProxySettingsReadOnlyWhenNotElevated) {
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated);
    test::RefusingPort refusing;
    int reads = 0;
    auto is_elevated = web_client::ProxySeams::Elevated().Override([elevated] { return elevated; });
    auto user_proxy = WinHttpSeams::UserProxy().Override([&](UserProxySettings& settings) {
      ++reads;
      settings.proxy = L"127.0.0.1:9";
      return DWORD{0};
    });
    WinHttpClient client(Utf8ToWide(refusing.url("/x")), nullptr);
    client.Request(false, L"GET");
    EXPECT_EQ(reads, elevated ? 0 : 3);
    EXPECT_EQ(client.send_count(), 3);
    EXPECT_NE(client.last_error(), 0u);
    EXPECT_EQ(client.WinHttpStatusText(), L"404");
  }
}

}  // namespace

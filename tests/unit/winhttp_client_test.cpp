// The WinHTTP fallback client over plain-HTTP loopback servers: large and length-less replies,
// progress, charset decoding, error replies, refusal of an untrusted certificate, and the
// header-parsing regex layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/system_helpers.h"
#include "loopback_server.h"
#include "portable/webclient/atl_regex.h"
#include "portable/webclient/winhttp_client.h"
#include "raw_http_server.h"
#include "report_capture.h"
#include "scratch.h"

namespace {

using test::HttpReply;
using test::HttpRequest;
using test::LoopbackServer;

TEST(AtlRegexGroupsTest, TakesFirstGroupOfEachMatchOnce) {
  struct Case {
    std::wstring pattern, text;
    std::vector<std::wstring> expected;
  };
  const std::vector<Case> cases = {
      {L"charset={[A-Za-z0-9\\-_]+}", L"Content-Type: text/html; charset=GBK\r\n", {L"GBK"}},
      {L"charset={[A-Za-z0-9\\-_]+}", L"a: charset=utf-8\r\nb: charset=UTF-8\r\nc: charset=x_y\r\n", {L"utf-8", L"x_y"}},
      {L"Content-Length: {[0-9]+}", L"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n", {L"1234"}},
      {L"Content-Length: {[0-9]+}", L"HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n", {}},  // case-sensitive
      {L"Content-Length: {\\d+}", L"Content-Length: 77", {L"77"}},
      {L"", L"text", {}},
      {L"{a}", L"", {}},
      {L"{[a-", L"[a-", {}},  // does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(AtlRegexGroups(c.pattern, c.text), c.expected) << WideToUtf8(c.pattern);
}

class WinHttpClientTest : public testing::Test {
 protected:
  test::ReportCapture reports_;
  test::ScratchDir dir_;
};

TEST_F(WinHttpClientTest, LargeDownloadArrivesWholeWithProgress) {
  LoopbackServer server;
  std::string payload(2 * 1024 * 1024 + 333, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7919 >> 5);
  server.ServeBytes("/big", payload);
  std::vector<double> progress;
  HttpResult result =
      WinHttpDownloadFile(server.url("/big"), (dir_ / L"big").wstring(), [&](double p) { progress.push_back(p); });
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

TEST_F(WinHttpClientTest, WithoutContentLengthBodyArrivesAndProgressStaysSilent) {
  const std::string body(50000, 'n');
  for (const std::string& length_header : {std::string(), std::string("content-length: 50000\r\n")}) {
    test::RawHttpServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n" + length_header + "\r\n" + body);
    int calls = 0;
    HttpResult result = WinHttpDownloadFile(server.url("/x"), (dir_ / L"x").wstring(), [&](double) { ++calls; });
    EXPECT_EQ(result.error_code, 0) << length_header;
    EXPECT_EQ(test::ReadFileBytes(dir_ / L"x"), body) << length_header;
    EXPECT_EQ(calls, 0) << length_header;
  }
}

TEST_F(WinHttpClientTest, EmptyReplyLeavesExistingFileAndEmptyUrlFailsAtOnce) {
  LoopbackServer server;
  server.ServeBytes("/empty", "");
  test::WriteFileBytes(dir_ / L"keep", "old contents");
  HttpResult result = WinHttpDownloadFile(server.url("/empty"), (dir_ / L"keep").wstring(), nullptr);
  EXPECT_EQ(result.http_code, 200);
  EXPECT_EQ(test::ReadFileBytes(dir_ / L"keep"), "old contents");

  HttpResult no_url = WinHttpDownloadFile("", (dir_ / L"none").wstring(), nullptr);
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
  HttpResult result = WinHttpDownloadFile(server.url("/f"), (dir_ / L"f").wstring(), nullptr);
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
  std::string url;
  {
    LoopbackServer gone;  // a port that was just free, now closed again
    url = gone.url("/x");
  }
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

}  // namespace

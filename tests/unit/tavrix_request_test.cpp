// Telemetry requests against the loopback test collector: what goes on the wire, how each
// kind of answer is judged, and what happens when no session key can be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <winsock2.h>

#include "base/process_winsock.h"
#include "report/request/tavrix_request.h"
#include "report/request/uploader.h"
#include "test_collector.h"

namespace {

using namespace tavrix;
using test::TestCollector;

constexpr char kAppKey[] = "K7RQ2XTB9ZPH4LMC";

RandomSource CountingRandom(std::atomic<int>* calls, int failures) {
  return [calls, failures](unsigned char* out, size_t n) {
    if (calls->fetch_add(1) < failures) return false;
    return SystemRandom(out, n);
  };
}

struct Fixture {
  explicit Fixture(TestCollector::Answer answer = TestCollector::Answer::kAccept, int failures = 0)
      : collector(answer), keys(test::TestCollectorPublicKey(), CountingRandom(&random_calls, failures)) {
    context.app_key = kAppKey;
    context.host = "127.0.0.1";
    context.port = collector.port();
    context.keys = &keys;
    context.now_ms = [] { return int64_t{1700000000123}; };
    context.log_request = [this](std::string_view tag, const TavrixRequest&) { log.emplace_back(tag); };
  }
  std::atomic<int> random_calls{0};
  TestCollector collector;
  SessionKeyStore keys;
  RequestContext context;
  std::vector<std::string> log;
};

class Completion final : public RequestCompletion {
 public:
  void PostSucceeded(std::shared_ptr<TavrixRequest>) override { results.push_back("succeeded"); }
  void PostFailed(std::shared_ptr<TavrixRequest>) override { results.push_back("failed"); }
  std::vector<std::string> results;
};

// An accepted upload carries the event, its escaped parameters and the wrapped session key.
TEST(TavrixRequest, AcceptedUploadDecodesAtTheCollector) {
  Fixture f;
  const UploadResult result = UploadEvent("installer_stage", {{"stage", "0"}, {"note", "a=b&c"}}, f.context);
  EXPECT_EQ(result.outcome, UploadOutcome::kAccepted);
  EXPECT_EQ(result.verdict, ReplyVerdict::kAccepted);

  const auto uploads = f.collector.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& upload = uploads[0];
  ASSERT_TRUE(upload.decoded) << upload.error;
  EXPECT_EQ(upload.event.event_code, "installer_stage");
  EXPECT_EQ(upload.event.event_time, 1700000000123);
  EXPECT_EQ(upload.package.app_key, kAppKey);
  const std::vector<std::pair<std::string, std::string>> params = {{"note", "a%3Db%26c"}, {"stage", "0"}};
  EXPECT_EQ(upload.params, params);
  ASSERT_EQ(upload.attributes.size(), 7u);
  EXPECT_EQ(upload.attributes[4].first, "lum_key");
  EXPECT_EQ(upload.attributes[4].second.size(), 172u);
  EXPECT_EQ(upload.session_key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(static_cast<uint8_t>(upload.frame[upload.frame.size() - 2]), 0x0D);
  EXPECT_EQ(static_cast<uint8_t>(upload.frame.back()), 0x0A);

  // The next request of the process reuses the same key and key header.
  ASSERT_EQ(UploadEvent("second", {}, f.context).outcome, UploadOutcome::kAccepted);
  const auto both = f.collector.uploads();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].session_key, upload.session_key);
  EXPECT_EQ(both[1].attributes[4].second, upload.attributes[4].second);
  EXPECT_EQ(f.random_calls.load(), 1);
}

// Each kind of answer gets its judgement: only result -1 refuses; an oversized answer fails.
TEST(TavrixRequest, AnswersAndTheirJudgement) {
  struct Case {
    TestCollector::Answer answer;
    int32_t result;
    UploadOutcome outcome;
    ReplyVerdict verdict;
  } cases[] = {
      {TestCollector::Answer::kAccept, 0, UploadOutcome::kAccepted, ReplyVerdict::kAccepted},
      {TestCollector::Answer::kAccept, 1, UploadOutcome::kAccepted, ReplyVerdict::kAccepted},
      {TestCollector::Answer::kRefuse, 0, UploadOutcome::kRefused, ReplyVerdict::kRefused},
      {TestCollector::Answer::kEmpty, 0, UploadOutcome::kAccepted, ReplyVerdict::kEmptyAsAccepted},
      {TestCollector::Answer::kGarbage, 0, UploadOutcome::kAccepted, ReplyVerdict::kUndecodableAsAccepted},
      {TestCollector::Answer::kOversized, 0, UploadOutcome::kUploadFailed, ReplyVerdict::kAccepted},
  };
  Fixture f;
  for (const auto& c : cases) {
    f.collector.SetAnswer(c.answer, c.result);
    const UploadResult result = UploadEvent("dt_clck", {{"k", "v"}}, f.context);
    EXPECT_EQ(result.outcome, c.outcome) << static_cast<int>(c.answer) << "/" << c.result;
    if (c.outcome != UploadOutcome::kUploadFailed) {
      EXPECT_EQ(result.verdict, c.verdict) << static_cast<int>(c.answer);
    }
  }
  EXPECT_EQ(f.collector.connections(), std::size(cases));
}

// A collector that resets the connection at once, without reading, fails every upload.
TEST(TavrixRequest, ResetConnectionIsNeverAnAnswer) {
  Fixture f;
  f.collector.SetAnswer(TestCollector::Answer::kClose, 0);
  size_t failed = 0;
  for (int i = 0; i < 20; ++i) {
    failed += UploadEvent("dt_clck", {{"k", "v"}}, f.context).outcome == UploadOutcome::kUploadFailed;
  }
  EXPECT_EQ(failed, 20u);
  EXPECT_EQ(f.collector.connections(), 20u);
  EXPECT_TRUE(f.collector.uploads().empty());
}

// A collector that resets the connection once the whole request is there, without reading it:
// where the reset lands just before the client's receive, Wine gives an end of stream with no
// socket error, as for a graceful close (a few uploads in a hundred here), where Windows fails
// the receive. Enough uploads in a row to meet that case; every one fails, none counts as an
// empty answer.
TEST(TavrixRequest, ResetAfterTheRequestFailsEveryUpload) {
  Fixture f(TestCollector::Answer::kResetAfterRequest);
  constexpr size_t kUploads = 200;
  size_t failed = 0;
  for (size_t i = 0; i < kUploads; ++i) {
    failed += UploadEvent("dt_clck", {{"k", "v"}}, f.context).outcome == UploadOutcome::kUploadFailed;
  }
  EXPECT_EQ(failed, kUploads);
  EXPECT_EQ(f.collector.resets_after_request(), kUploads);
  EXPECT_EQ(std::count(f.log.begin(), f.log.end(), "DoRequest_Failed"), static_cast<ptrdiff_t>(kUploads));
  EXPECT_EQ(std::count(f.log.begin(), f.log.end(), "Reponse_Empty_As_Success"), 0);
}

// Run reports exactly one completion, counts attempts and logs its tags.
TEST(TavrixRequest, RunPostsOneCompletionPerAttempt) {
  Fixture f(TestCollector::Answer::kRefuse);
  auto request = std::make_shared<TavrixRequest>("dt_error", std::map<std::string, std::string>{{"a", "1"}}, f.context);
  ASSERT_FALSE(request->frame().empty());
  Completion completion;
  request->Run(completion);
  f.collector.SetAnswer(TestCollector::Answer::kAccept);
  request->Run(completion);
  f.collector.SetAnswer(TestCollector::Answer::kEmpty);
  request->Run(completion);
  EXPECT_EQ(completion.results, (std::vector<std::string>{"failed", "succeeded", "succeeded"}));
  EXPECT_EQ(request->attempt_count, 3u);
  EXPECT_EQ(f.log, (std::vector<std::string>{"Run_Request", "Run_Request", "Run_Request", "Reponse_Empty_As_Success"}));

  // The transport's rebuild picks up a changed event map.
  request->event_map()["report_count"] = "3";
  request->BuildFrame();
  request->Run(completion);
  const auto uploads = f.collector.uploads();
  ASSERT_EQ(uploads.size(), 4u);
  ASSERT_TRUE(uploads[3].decoded) << uploads[3].error;
  EXPECT_EQ(uploads[3].params.back(), (std::pair<std::string, std::string>{"report_count", "3"}));
}

// Without a session key nothing is sent and the event is marked for keeping, never sent
// under a built-in key; the next attempt makes the key and sends.
TEST(TavrixRequest, NoSessionKeyMeansNothingSent) {
  Fixture f(TestCollector::Answer::kAccept, /*failures=*/3);
  auto request = std::make_shared<TavrixRequest>("dt_clck", std::map<std::string, std::string>{}, f.context);
  EXPECT_TRUE(request->frame().empty());
  EXPECT_EQ(request->frame_status(), FrameBuildStatus::kNoSessionKey);
  EXPECT_EQ(f.random_calls.load(), 3);  // three build attempts, each asking for a key
  Completion completion;
  request->Run(completion);
  EXPECT_EQ(completion.results, std::vector<std::string>{"failed"});
  EXPECT_EQ(f.log, std::vector<std::string>{"Run_Request: [valid]"});
  EXPECT_EQ(f.collector.connections(), 0u);

  request->BuildFrame();
  ASSERT_FALSE(request->frame().empty());
  request->Run(completion);
  EXPECT_EQ(completion.results.back(), "succeeded");
  ASSERT_EQ(f.collector.uploads().size(), 1u);
  EXPECT_TRUE(f.collector.uploads()[0].decoded);

  // A key that cannot be wrapped to 172 characters (not a 1024-bit key) gives no key either.
  SessionKeyStore unusable("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  RequestContext context = f.context;
  context.keys = &unusable;
  const UploadResult result = UploadEvent("dt_clck", {}, context);
  EXPECT_EQ(result.outcome, UploadOutcome::kNotSent);
  EXPECT_EQ(result.frame, FrameBuildStatus::kNoSessionKey);
  EXPECT_EQ(f.collector.connections(), 1u);
}

// Events that cannot travel are not sent: no code, a frame of 64 KiB or more, the HTTP transport.
TEST(TavrixRequest, UnsendableEventsReachNoCollector) {
  Fixture f;
  std::string incompressible;
  uint32_t state = 1;
  for (int i = 0; i < 100000; ++i) {
    state = state * 1103515245u + 12345u;
    incompressible += static_cast<char>('!' + (state >> 16) % 90);
  }
  const UploadResult too_large = UploadEvent("big", {{"blob", incompressible}}, f.context);
  EXPECT_EQ(too_large.outcome, UploadOutcome::kNotSent);
  EXPECT_EQ(too_large.frame, FrameBuildStatus::kTooLarge);
  const UploadResult no_code = UploadEvent("", {}, f.context);
  EXPECT_EQ(no_code.frame, FrameBuildStatus::kNoEventCode);

  RequestContext http = f.context;
  http.transport = 2;
  EXPECT_EQ(UploadEvent("dt_clck", {}, http).outcome, UploadOutcome::kUploadFailed);
  EXPECT_EQ(f.collector.connections(), 0u);
  EXPECT_EQ(f.log, (std::vector<std::string>{"Run_Request", "DoRequest_Failed"}));
}

// The waits shrink while the transport stops, and a silent collector then fails the upload.
TEST(TavrixRequest, StoppingTransportUsesShortWaits) {
  EXPECT_EQ(ChooseTcpTimeouts(true).connect_wait_us, 3000000);
  EXPECT_EQ(ChooseTcpTimeouts(true).receive_ms, 3000u);
  EXPECT_EQ(ChooseTcpTimeouts(false).connect_wait_us, 500000);
  EXPECT_EQ(ChooseTcpTimeouts(false).receive_ms, 500u);

  Fixture f(TestCollector::Answer::kDelay);
  f.context.transport_running = [] { return false; };
  EXPECT_EQ(UploadEvent("dt_clck", {}, f.context).outcome, UploadOutcome::kUploadFailed);
  EXPECT_TRUE(f.collector.WaitForDelayed(1));  // the collector held its answer all along
  f.collector.ReleaseDelayed();
}

// A collector that trickles its reply, a byte every 2 s, never lets one receive time out: the
// upload's one deadline (connection wait plus receive time-out) ends it.
TEST(TavrixRequest, TricklingReplyEndsAtTheDeadline) {
  auto waits = RunningTcpTimeoutsSeam().Override(TcpTimeouts{100000, 3000});
  Fixture f(TestCollector::Answer::kTrickle);
  auto upload = std::async(std::launch::async, [&] { return UploadEvent("dt_clck", {}, f.context).outcome; });
  // Ten deadlines: an upload that only the collector's stop could end has not ended by then.
  const bool ended = upload.wait_for(std::chrono::seconds(31)) == std::future_status::ready;
  f.collector.Stop();
  ASSERT_TRUE(ended);
  EXPECT_EQ(upload.get(), UploadOutcome::kUploadFailed);
}

// The collector key of the build is a 1024-bit key that wraps to a 172-character header.
TEST(TavrixRequest, BuildCollectorKeyWraps) {
  auto material = WrapSessionKey(CollectorPublicKey(), "0123456789ABCDEF");
  ASSERT_TRUE(material);
  EXPECT_EQ(material->key_header.size(), 172u);
}

// Nobody listening: the connection fails and so does the upload.
TEST(TavrixRequest, NoCollectorListening) {
  Fixture f;
  f.collector.Stop();
  EXPECT_EQ(UploadEvent("dt_clck", {}, f.context).outcome, UploadOutcome::kUploadFailed);
  f.context.host = "no-such-host.invalid";
  EXPECT_EQ(UploadEvent("dt_clck", {}, f.context).outcome, UploadOutcome::kUploadFailed);
}

// A host that cannot be found fails the upload; it never falls back to this machine's port,
// where the collector listens.
TEST(TavrixRequest, UnknownHostNeverReachesALocalCollector) {
  Fixture f;
  f.context.host = "no-such-host.invalid";
  EXPECT_EQ(UploadEvent("dt_clck", {}, f.context).outcome, UploadOutcome::kUploadFailed);
  f.context.host = "127.0.0.1";
  EXPECT_EQ(UploadEvent("second", {}, f.context).outcome, UploadOutcome::kAccepted);
  const auto uploads = f.collector.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].event.event_code, "second");
}

// Uploads on several threads leave the process's other sockets open, even while another
// component starts and ends Windows Sockets on its own thread: the start count is unguarded
// (a start and an end made at once can lose a count), and an end that brings it to zero closes
// every socket of the process. The program starts them once before any thread and uploads make
// no pair of their own, so nothing an upload does can touch the count.
TEST(TavrixRequest, UploadsLeaveOtherSocketsOpen) {
  ASSERT_EQ(base::StartWinsockForProcess(), 0);  // as the program's first line does
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  // Bound, not listening: each upload's connect is refused at once.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int port = ntohs(address.sin_port);

  std::atomic<int> uploaders_left{4};
  std::thread other([&] {
    while (uploaders_left.load() > 0) {
      WSADATA data{};
      if (WSAStartup(MAKEWORD(2, 2), &data) == 0) WSACleanup();
    }
  });
  std::vector<std::thread> uploaders;
  for (int t = 0; t < 4; ++t) {
    uploaders.emplace_back([&] {
      for (int i = 0; i < 1500; ++i) {
        std::string reply;
        TcpUploader().Upload("127.0.0.1", port, "x", reply, nullptr);
      }
      --uploaders_left;
    });
  }
  for (auto& thread : uploaders) thread.join();
  other.join();
  int type = 0, length = sizeof(type);
  EXPECT_EQ(getsockopt(listener, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length), 0)
      << "the socket was closed under its owner, error " << WSAGetLastError();
  closesocket(listener);
}

}  // namespace

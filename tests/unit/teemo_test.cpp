// The download kit against the loopback file host: slices, resume, identity, pause and stop
// from its own callbacks, bounded time-outs, TLS verification and kept-alive connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/held_chain.h"
#include "index_file.h"
#include "loopback_server.h"
#include "portable/webclient/curl_trust.h"
#include "scratch.h"
#include "scoped_env.h"
#include "teemo/teemo.h"
#include "teemo/timing.h"
#include "test_certs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Payload(size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::string U8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

test::HttpHandler FileWithEtag(std::shared_ptr<std::string> bytes, std::string etag) {
  return [bytes, etag](const test::HttpRequest&) {
    return test::HttpReply{200, *bytes, "application/octet-stream", {{"ETag", etag}}};
  };
}

// Small files still get several slices, so that slicing is tried without big payloads.
constexpr int64_t kSmallSlice = 64 * 1024;

class TeemoTest : public ::testing::Test {
 protected:
  // Fast ticks and short time-outs: nothing here waits seconds.
  base::Seam<teemo::Timing>::ScopedOverride timing_ = teemo::TimingSeam().Override(
      teemo::Timing{std::chrono::milliseconds(5), std::chrono::milliseconds(10), std::chrono::milliseconds(10000),
                    std::chrono::milliseconds(10000)});
  test::ScratchDir dir_{L"teemo"};
  test::LoopbackServer server_;
  fs::path target_ = dir_ / L"archive.7z";
  fs::path tmp_ = dir_ / L"archive.7z.teemo";
  fs::path index_ = dir_ / L"archive.7z.efdindex";

  teemo::Result Download(teemo::Teemo& kit, const std::string& url, teemo::ProgressFunctor progress = nullptr,
                         teemo::RealtimeSpeedFunctor speed = nullptr) {
    std::atomic<int> calls{0};
    teemo::Result reported = teemo::UNKNOWN_ERROR;
    auto future = kit.start(
        url, U8(target_),
        [&](teemo::Result r) {
          reported = r;
          ++calls;
        },
        std::move(progress), std::move(speed));
    const teemo::Result result = future.get();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(reported, result);
    return result;
  }
};

// Each server behaviour ends with the exact bytes at the target and no leftovers beside it.
TEST_F(TeemoTest, DownloadsWholeFileWhateverTheServerSupports) {
  struct Case {
    const char* name;
    test::HttpFaults faults;
    int threads;
    bool expect_ranges;
  };
  test::HttpFaults no_range;
  no_range.no_range = true;
  test::HttpFaults no_head;
  no_head.no_head = true;
  test::HttpFaults drop;
  drop.drop_after = 100 * 1024;
  const Case cases[] = {
      {"plain, 4 connections", {}, 4, true},
      {"no Range", no_range, 4, false},
      {"no HEAD", no_head, 4, true},
      {"drop after 100 KiB", drop, 2, true},
  };
  const std::string bytes = Payload(1024 * 1024 + 17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ServeBytes("/f", bytes);
    server_.SetFaults("/f", c.faults);
    server_.ClearRequests();
    teemo::Teemo kit;
    ASSERT_EQ(kit.setThreadNum(c.threads), teemo::SUCCESSED);
    ASSERT_EQ(kit.setMinSliceBytes(kSmallSlice), teemo::SUCCESSED);
    ASSERT_EQ(Download(kit, server_.url("/f")), teemo::SUCCESSED);
    EXPECT_TRUE(test::ReadFileBytes(target_) == bytes) << "content differs";
    EXPECT_FALSE(fs::exists(tmp_));
    EXPECT_FALSE(fs::exists(index_));
    EXPECT_TRUE(kit.isIdle());
    size_t ranged = 0, gets = 0;
    for (const auto& r : server_.requests("/f")) {
      if (r.method != "GET") continue;
      ++gets;
      if (r.has_header("Range") && r.header("Range") != "bytes=0-0") ++ranged;
    }
    if (c.expect_ranges) {
      EXPECT_GE(ranged, static_cast<size_t>(c.threads));
    } else {
      EXPECT_EQ(ranged, 0u);
      EXPECT_EQ(gets, 1u);  // one connection
    }
    fs::remove(target_);
  }
}

// A file gets no more connections than it holds slices of the minimum size, and one below it.
TEST_F(TeemoTest, SmallFilesGetFewerConnections) {
  struct Case {
    size_t size;
    size_t connections;
  };
  const Case cases[] = {{100 * 1024, 1}, {256 * 1024, 1}, {600 * 1024, 2}, {2 * 1024 * 1024, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = Payload(c.size);
    server_.ServeBytes("/f", bytes);
    server_.ClearRequests();
    teemo::Teemo kit;
    ASSERT_EQ(kit.setThreadNum(4), teemo::SUCCESSED);
    ASSERT_EQ(kit.setMinSliceBytes(256 * 1024), teemo::SUCCESSED);
    ASSERT_EQ(Download(kit, server_.url("/f")), teemo::SUCCESSED);
    EXPECT_TRUE(test::ReadFileBytes(target_) == bytes) << "content differs";
    size_t gets = 0;
    for (const auto& r : server_.requests("/f")) gets += r.method == "GET" ? 1 : 0;
    EXPECT_EQ(gets, c.connections);
    fs::remove(target_);
  }
  teemo::Teemo kit;
  EXPECT_EQ(kit.setMinSliceBytes(0), teemo::INVALID_SLICE_POLICY);
}

// Stopped from inside its own progress callback, the kit keeps partial data and an index; the
// next start asks only for what is missing.
TEST_F(TeemoTest, StopFromCallbackThenResumeFetchesOnlyTheRest) {
  const std::string bytes = Payload(1024 * 1024);
  server_.Handle("GET", "/f", FileWithEtag(std::make_shared<std::string>(bytes), "\"v1\""));
  test::HttpFaults hold;
  hold.stall = test::Stall{test::Stall::kUntilReleased, 600 * 1024};
  server_.SetFaults("/f", hold);

  teemo::Teemo kit;
  teemo::Teemo* k = &kit;
  const teemo::Result first = Download(kit, server_.url("/f"), [k](int64_t total, int64_t done) {
    if (total > 0 && done >= 600 * 1024) k->stop();
  });
  server_.ReleaseStalls();
  EXPECT_EQ(first, teemo::CANCELED);
  EXPECT_FALSE(fs::exists(target_));
  ASSERT_TRUE(fs::exists(tmp_));
  ASSERT_TRUE(fs::exists(index_));

  server_.ClearFaults("/f");
  server_.ClearRequests();
  ASSERT_EQ(Download(kit, server_.url("/f")), teemo::SUCCESSED);
  EXPECT_TRUE(test::ReadFileBytes(target_) == bytes) << "content differs";
  for (const auto& r : server_.requests("/f")) {
    if (r.method != "GET") continue;
    EXPECT_EQ(r.header("Range").rfind("bytes=", 0), 0u);
    EXPECT_NE(r.header("Range").substr(0, 8), "bytes=0-") << "refetched from zero";
  }
}

// A name in the target's folder that someone planted first (a second name of another file, or a
// link) is neither written through nor trusted: planted partial data is not resumed into, and
// the index's fresh copy replaces what stands at its name as itself.
TEST_F(TeemoTest, PlantedLinksAtItsNamesAreNeitherFollowedNorTrusted) {
  const std::string bytes = Payload(256 * 1024);
  const int64_t size = static_cast<int64_t>(bytes.size());
  server_.Handle("GET", "/f", FileWithEtag(std::make_shared<std::string>(bytes), "\"v1\""));
  const std::string url = server_.url("/f");
  const fs::path fresh_index = dir_ / L"archive.7z.efdindex.new";
  // Partial data of its own: the first half right, as the index says.
  const std::string own_partial = bytes.substr(0, bytes.size() / 2) + std::string(bytes.size() - bytes.size() / 2, '\0');
  const std::string other(bytes.size(), 'S');
  struct Case {
    const char* name;
    fs::path planted;
    bool hard_link;  // else a plain file the link seam reports as a link
  };
  const Case cases[] = {
      {"partial data: a second name of another file", tmp_, true},
      {"partial data: a link", tmp_, false},
      {"the index's fresh copy: a second name of another file", fresh_index, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& p : {target_, tmp_, index_, fresh_index}) fs::remove(p);
    test::WriteFileBytes(index_, teemo::detail::FormatIndex({url, size, "\"v1\"", {{0, size - 1, size / 2}}}));
    test::ScratchDir outside(L"outside");
    const fs::path secret = outside / L"secret";
    test::WriteFileBytes(secret, other);
    if (c.planted != tmp_) test::WriteFileBytes(tmp_, own_partial);
    std::optional<base::Seam<base::LinkAttributes>::ScopedOverride> marked;
    if (c.hard_link) {
      ASSERT_TRUE(::CreateHardLinkW(c.planted.c_str(), secret.c_str(), nullptr)) << ::GetLastError();
    } else {
      test::WriteFileBytes(c.planted, other);
      const std::wstring link = c.planted.lexically_normal().wstring();
      marked.emplace(base::g_link_attributes.Override([link](const std::wstring& path, DWORD reported) {
        return fs::path(path).lexically_normal().wstring() == link ? (reported | FILE_ATTRIBUTE_REPARSE_POINT) : reported;
      }));
    }
    teemo::Teemo kit;
    ASSERT_EQ(Download(kit, url), teemo::SUCCESSED);
    EXPECT_TRUE(test::ReadFileBytes(target_) == bytes) << "planted bytes taken for downloaded ones";
    EXPECT_TRUE(test::ReadFileBytes(secret) == other) << "written through a planted name";
    EXPECT_FALSE(fs::exists(fresh_index));
  }
}

// The resume index lies in a folder others may write, and each unfinished slice it names gets a
// connection of its own: one naming more slices than the transfer has connections (the format
// allows a thousand) is taken as a damaged one is, and the transfer starts afresh with its own
// slices. One within the count is resumed. The old code opened a connection for every slice.
TEST_F(TeemoTest, IndexOfMoreSlicesThanConnectionsStartsAfresh) {
  const std::string bytes = Payload(256 * 1024);
  const int64_t size = static_cast<int64_t>(bytes.size());
  server_.Handle("GET", "/f", FileWithEtag(std::make_shared<std::string>(bytes), "\"v1\""));
  const std::string url = server_.url("/f");
  constexpr int kConnections = 2;
  for (const int slices : {kConnections, kConnections + 1, 64}) {
    SCOPED_TRACE(slices);
    for (const fs::path& p : {target_, tmp_, index_}) fs::remove(p);
    // Every slice half written, with the file's own bytes.
    teemo::detail::IndexRecord record{url, size, "\"v1\"", {}};
    std::string partial(bytes.size(), '\0');
    for (int i = 0; i < slices; ++i) {
      const int64_t begin = size * i / slices;
      const int64_t end = size * (i + 1) / slices - 1;
      const int64_t written = (end - begin + 1) / 2;
      record.slices.push_back({begin, end, written});
      std::copy_n(bytes.begin() + begin, written, partial.begin() + begin);
    }
    test::WriteFileBytes(index_, teemo::detail::FormatIndex(record));
    test::WriteFileBytes(tmp_, partial);
    server_.ClearRequests();
    teemo::Teemo kit;
    ASSERT_EQ(kit.setThreadNum(kConnections), teemo::SUCCESSED);
    ASSERT_EQ(kit.setMinSliceBytes(kSmallSlice), teemo::SUCCESSED);
    ASSERT_EQ(Download(kit, url), teemo::SUCCESSED);
    EXPECT_TRUE(test::ReadFileBytes(target_) == bytes) << "content differs";
    size_t data_requests = 0, from_zero = 0;
    for (const auto& r : server_.requests("/f")) {
      if (r.method != "GET" || r.header("Range") == "bytes=0-0") continue;
      ++data_requests;
      from_zero += r.header("Range").rfind("bytes=0-", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(data_requests, static_cast<size_t>(kConnections));
    EXPECT_EQ(from_zero, slices <= kConnections ? 0u : 1u) << "resumed: " << (slices <= kConnections);
  }
}

// A changed file behind the URL (new validator, or a new size) is never stitched onto old data.
TEST_F(TeemoTest, ChangedFileBetweenRunsStartsFromZero) {
  struct Case {
    const char* name;
    std::string second;
    std::string etag;
  };
  const std::string old_bytes = Payload(1024 * 1024, 1);
  const Case cases[] = {
      {"same size, new validator", Payload(1024 * 1024, 2), "\"v2\""},
      {"new size, same validator", Payload(900 * 1024, 3), "\"v1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("GET", "/f", FileWithEtag(std::make_shared<std::string>(old_bytes), "\"v1\""));
    test::HttpFaults hold;
    hold.stall = test::Stall{test::Stall::kUntilReleased, 300 * 1024};
    server_.SetFaults("/f", hold);
    teemo::Teemo kit;
    teemo::Teemo* k = &kit;
    EXPECT_EQ(Download(kit, server_.url("/f"),
                       [k](int64_t, int64_t done) {
                         if (done >= 300 * 1024) k->stop();
                       }),
              teemo::CANCELED);
    server_.ReleaseStalls();
    ASSERT_TRUE(fs::exists(index_));

    server_.ClearFaults("/f");
    server_.Handle("GET", "/f", FileWithEtag(std::make_shared<std::string>(c.second), c.etag));
    server_.ClearRequests();
    ASSERT_EQ(Download(kit, server_.url("/f")), teemo::SUCCESSED);
    EXPECT_TRUE(test::ReadFileBytes(target_) == c.second) << "content differs";
    fs::remove(target_);
  }
}

// The file changes while slices are fetched: the transfer fails and leaves nothing to resume.
TEST_F(TeemoTest, AnnouncedLengthThatTheBodyDoesNotMatchFailsAndDiscardsData) {
  server_.ServeBytes("/f", Payload(512 * 1024));
  test::HttpFaults wrong;
  wrong.content_length = 700 * 1024;
  server_.SetFaults("/f", wrong);
  teemo::Teemo kit;
  ASSERT_EQ(kit.setThreadNum(2), teemo::SUCCESSED);
  ASSERT_EQ(kit.setMinSliceBytes(kSmallSlice), teemo::SUCCESSED);
  const teemo::Result r = Download(kit, server_.url("/f"));
  EXPECT_NE(r, teemo::SUCCESSED);
  EXPECT_NE(r, teemo::CANCELED);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(tmp_));
  EXPECT_FALSE(fs::exists(index_));
}

// Given the size its caller expects, the kit holds the transfer to it: another announced total
// (up to the 18 digits a total may have) is refused before any data is asked for, and a body of
// no announced length is cut at that size; either leaves nothing.
// A server that agrees, or announces nothing and sends exactly that much, is served.
TEST_F(TeemoTest, ExpectedSizeHoldsTheTransferToIt) {
  const std::string bytes = Payload(512 * 1024);
  const int64_t size = static_cast<int64_t>(bytes.size());
  server_.ServeBytes("/f", bytes);
  server_.ServeBytes("/huge", bytes);
  test::HttpFaults huge;
  huge.content_length = 999'999'999'999'999'999;
  server_.SetFaults("/huge", huge);
  // No Content-Length: these end only when the server closes, the first one far past the size.
  server_.ServeBytes("/endless", bytes);
  server_.ServeBytes("/unannounced", bytes);
  test::HttpFaults endless;
  endless.unannounced_bytes = 8 * bytes.size();
  server_.SetFaults("/endless", endless);
  test::HttpFaults unannounced;
  unannounced.unannounced_bytes = bytes.size();
  server_.SetFaults("/unannounced", unannounced);
  struct Case {
    const char* what;
    std::string url;
    int64_t expected;
    teemo::Result result;
    bool asks_for_data;
  };
  const Case cases[] = {
      {"announced larger than expected", server_.url("/f"), size / 2, teemo::UNEXPECTED_FILE_SIZE, false},
      {"announced smaller than expected", server_.url("/f"), size + 1, teemo::UNEXPECTED_FILE_SIZE, false},
      {"announced 10^18", server_.url("/huge"), size, teemo::UNEXPECTED_FILE_SIZE, false},
      {"no length, a body that does not end", server_.url("/endless"), size, teemo::UNEXPECTED_FILE_SIZE, true},
      {"no length, the expected size", server_.url("/unannounced"), size, teemo::SUCCESSED, true},
      {"announced as expected", server_.url("/f"), size, teemo::SUCCESSED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.ClearRequests();
    teemo::Teemo kit;
    ASSERT_EQ(kit.setThreadNum(4), teemo::SUCCESSED);
    ASSERT_EQ(kit.setMinSliceBytes(kSmallSlice), teemo::SUCCESSED);
    kit.setExpectedSize(static_cast<uint64_t>(c.expected));
    EXPECT_EQ(Download(kit, c.url), c.result);
    if (c.result == teemo::SUCCESSED) {
      EXPECT_TRUE(test::ReadFileBytes(target_) == bytes) << "content differs";
      fs::remove(target_);
    } else {
      EXPECT_FALSE(fs::exists(target_));
    }
    EXPECT_FALSE(fs::exists(tmp_));
    EXPECT_FALSE(fs::exists(index_));
    if (!c.asks_for_data) {
      for (const auto& r : server_.requests()) EXPECT_EQ(r.method, "HEAD") << r.target;
    }
  }
}

// The pause tests wait until every connection the kit opens is held by the server, so they
// must expect the count the kit really opens: one per slice, no more than its threads.
constexpr int kPauseTestThreads = 2;
size_t PauseTestConnections(size_t size) {
  const int64_t slices = std::max<int64_t>(static_cast<int64_t>(size) / kSmallSlice, 1);
  return static_cast<size_t>(std::min<int64_t>(slices, kPauseTestThreads));
}

// Both pause tests start from a 2 MiB file whose answers the server holds after 200 KiB until
// released (or, watching, until their client hangs up), fetched by a kit set as above. Returns
// the file's bytes.
constexpr size_t kHeldAfter = 200 * 1024;
std::string ServeHeldFile(test::LoopbackServer& server, bool watch_hangups = false) {
  std::string bytes = Payload(2 * 1024 * 1024);
  server.ServeBytes("/f", bytes);
  test::HttpFaults hold;
  hold.stall = test::Stall{test::Stall::kUntilReleased, kHeldAfter, watch_hangups};
  server.SetFaults("/f", hold);
  return bytes;
}
void SetUpPauseKit(teemo::Teemo& kit) {
  ASSERT_EQ(kit.setThreadNum(kPauseTestThreads), teemo::SUCCESSED);
  ASSERT_EQ(kit.setMinSliceBytes(kSmallSlice), teemo::SUCCESSED);
}

// The caller's stall handling pauses, sleeps and resumes inside the speed callback; the
// transfer goes on afterwards and completes.
TEST_F(TeemoTest, PauseAndResumeFromInsideSpeedCallback) {
  const std::string bytes = ServeHeldFile(server_);
  const size_t connections = PauseTestConnections(bytes.size());
  teemo::Teemo kit;
  ASSERT_NO_FATAL_FAILURE(SetUpPauseKit(kit));
  teemo::Teemo* k = &kit;
  std::atomic<int> pauses{0};
  test::LoopbackServer* server = &server_;
  const teemo::Result r = Download(kit, server_.url("/f"), nullptr, [&, k, server](int64_t) {
    if (pauses == 0 && server->stalled() >= connections) {
      k->pause();
      EXPECT_TRUE(k->isPaused());
      server->ClearFaults("/f");
      server->ReleaseStalls();
      ++pauses;
      k->resume();
      EXPECT_TRUE(k->isDownloading());
    }
  });
  EXPECT_EQ(r, teemo::SUCCESSED);
  EXPECT_EQ(pauses.load(), 1);
  EXPECT_TRUE(test::ReadFileBytes(target_) == bytes) << "content differs";
}

// Paused from inside the speed callback, the kit hangs up on the answers under way and takes
// no byte while the server is free to send, nor opens a connection; resumed, it asks only for
// the rest and completes.
// pause() only asks: the transfer's own thread hangs up at its next turn. So the kit pauses
// once it has taken every byte sent (resuming cannot then ask from the start), and the answers
// stay held until the server has seen both hang-ups: released earlier, the rest of a body can
// fit in the sockets' buffers unseen, or reach a transfer turn that began before the pause.
TEST_F(TeemoTest, PauseFromSpeedCallbackStopsTheBytesUntilResumed) {
  const std::string bytes = ServeHeldFile(server_, /*watch_hangups=*/true);
  const size_t connections = PauseTestConnections(bytes.size());
  const int64_t sent_before_hold = static_cast<int64_t>(connections * kHeldAfter);
  // Declared before the kit: its callbacks use them until it is gone.
  std::mutex mutex;
  std::condition_variable changed;
  bool paused = false;
  int ticks = 0;
  int64_t downloaded = 0;
  teemo::Teemo kit;
  ASSERT_NO_FATAL_FAILURE(SetUpPauseKit(kit));
  teemo::Teemo* k = &kit;
  test::LoopbackServer* server = &server_;
  auto running = kit.start(
      server_.url("/f"), U8(target_), nullptr,
      [&](int64_t, int64_t done) {
        std::lock_guard lock(mutex);
        ++ticks;
        downloaded = done;
        changed.notify_all();
      },
      [&, k, server](int64_t) {
        std::lock_guard lock(mutex);
        if (paused || server->stalled() < connections || downloaded < sent_before_hold) return;
        k->pause();
        paused = true;
        changed.notify_all();
      });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return paused; }));
  }
  // Hung up on while the server still holds them: no byte could follow the pause.
  ASSERT_TRUE(server_.WaitForHangups(connections));
  const size_t requests_at_pause = server_.requests("/f").size();
  server_.ClearFaults("/f");
  server_.ReleaseStalls();
  {
    std::unique_lock lock(mutex);
    const int later = ticks + 10;
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return ticks >= later; }));
    EXPECT_EQ(downloaded, sent_before_hold) << "bytes arrived while paused";
  }
  EXPECT_EQ(server_.requests("/f").size(), requests_at_pause) << "a connection opened while paused";
  EXPECT_TRUE(kit.isPaused());
  EXPECT_FALSE(fs::exists(target_));

  kit.resume();
  ASSERT_EQ(running.get(), teemo::SUCCESSED);
  EXPECT_TRUE(test::ReadFileBytes(target_) == bytes) << "content differs";
  const auto all = server_.requests("/f");
  ASSERT_GT(all.size(), requests_at_pause);
  for (size_t i = requests_at_pause; i < all.size(); ++i) {
    EXPECT_NE(all[i].header("Range").substr(0, 8), "bytes=0-") << "refetched from zero";
  }
}

// Failures that end at once, and a second start while one runs.
TEST_F(TeemoTest, RefusalsAndFailuresReportTheirResult) {
  teemo::Teemo kit;
  EXPECT_EQ(kit.setThreadNum(0), teemo::INVALID_THREAD_NUM);
  EXPECT_EQ(kit.setThreadNum(101), teemo::INVALID_THREAD_NUM);
  EXPECT_EQ(kit.threadNum(), 1);
  EXPECT_EQ(Download(kit, "ftp://127.0.0.1/x"), teemo::INVALID_URL);
  EXPECT_EQ(Download(kit, server_.url("/missing")), teemo::FETCH_FILE_INFO_FAILED);
  EXPECT_FALSE(fs::exists(target_));

  server_.ServeBytes("/f", Payload(64 * 1024));
  test::HttpFaults hold;
  hold.stall = test::Stall{};
  server_.SetFaults("/f", hold);
  auto running = kit.start(server_.url("/f"), U8(target_), nullptr, nullptr, nullptr);
  ASSERT_TRUE(server_.WaitForStalled(1));
  EXPECT_EQ(Download(kit, server_.url("/f")), teemo::ALREADY_DOWNLOADING);
  kit.stop();
  EXPECT_EQ(running.get(), teemo::CANCELED);
  server_.ReleaseStalls();
}

// A missing file is FETCH_FILE_INFO_FAILED however long the server takes to say so: while the
// file information is asked for, no speed sample reaches a caller's stall handling (here one
// that stops at the first sample), however many progress ticks pass meanwhile.
TEST_F(TeemoTest, SlowNotFoundIsNotFoundWhateverTheDelay) {
  // Speed ticks twice as often as progress ticks: twenty progress ticks give the speed thread
  // forty chances to report.
  auto timing = teemo::TimingSeam().Override(teemo::Timing{10ms, 5ms, 10000ms, 10000ms});
  test::HttpFaults slow;
  slow.stall = test::Stall{};  // the answer waits before its status line
  server_.SetFaults("/missing", slow);
  std::mutex mutex;
  std::condition_variable changed;
  int ticks = 0;
  bool finished = false;
  std::atomic<int> speed_samples{0};
  teemo::Teemo kit;
  teemo::Teemo* k = &kit;
  std::thread releaser([&] {
    EXPECT_TRUE(server_.WaitForStalled(1));
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return ticks >= 20 || finished; });
    }
    server_.ClearFaults("/missing");
    server_.ReleaseStalls();
  });
  const teemo::Result r = Download(
      kit, server_.url("/missing"),
      [&](int64_t, int64_t) {
        std::lock_guard lock(mutex);
        ++ticks;
        changed.notify_all();
      },
      [&, k](int64_t) {
        ++speed_samples;
        k->stop();
      });
  {
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  }
  releaser.join();
  EXPECT_EQ(r, teemo::FETCH_FILE_INFO_FAILED);
  EXPECT_EQ(speed_samples.load(), 0);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(tmp_));
}

// A server that holds its answer cannot hold the transfer for longer than the time-outs.
TEST_F(TeemoTest, SilentServerEndsTheTransferWithinTheTimeouts) {
  server_.ServeBytes("/f", Payload(256 * 1024));
  struct Case {
    const char* name;
    std::optional<size_t> after_bytes;
    teemo::Timing timing;
    teemo::Result expected;
  };
  const Case cases[] = {
      {"before the status line", std::nullopt, {5ms, 10ms, 10000ms, 300ms}, teemo::FETCH_FILE_INFO_FAILED},
      {"after the headers (HEAD passes)", 0, {5ms, 10ms, 150ms, 10000ms}, teemo::SLICE_DOWNLOAD_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto timing = teemo::TimingSeam().Override(c.timing);
    test::HttpFaults hold;
    hold.stall = test::Stall{test::Stall::kUntilReleased, c.after_bytes};
    server_.SetFaults("/f", hold);
    teemo::Teemo kit;
    EXPECT_EQ(Download(kit, server_.url("/f")), c.expected);
    server_.ReleaseStalls();
  }
}

// Peers are verified: the test authority is trusted when named, a self-signed peer never.
TEST_F(TeemoTest, HttpsVerifiesThePeer) {
  const std::string bytes = Payload(200 * 1024);
  test::LoopbackServer trusted(test::LoopbackServer::Transport::kHttps);
  test::LoopbackServer untrusted(test::LoopbackServer::Transport::kHttpsUntrusted);
  trusted.ServeBytes("/f", bytes);
  untrusted.ServeBytes("/f", bytes);
  teemo::Teemo kit;
  kit.setTlsSetup([bundle = U8(test::TestCaBundlePath())](CURL* handle) {
    web_client::ApplyCertificatePolicy(handle, bundle);
  });
  ASSERT_EQ(kit.setThreadNum(2), teemo::SUCCESSED);
  ASSERT_EQ(kit.setMinSliceBytes(kSmallSlice), teemo::SUCCESSED);
  EXPECT_EQ(Download(kit, untrusted.url("/f")), teemo::FETCH_FILE_INFO_FAILED);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(Download(kit, trusted.url("/f")), teemo::SUCCESSED);
  EXPECT_TRUE(test::ReadFileBytes(target_) == bytes) << "content differs";
}

// A transfer that began on https follows a redirect only to https: taken to plain http, anyone
// on the way could serve the file. One that began on http may be sent on as before.
TEST_F(TeemoTest, HttpsTransferNeverFollowsARedirectToHttp) {
  const std::string bytes = Payload(200 * 1024);
  test::LoopbackServer secure(test::LoopbackServer::Transport::kHttps);
  test::LoopbackServer plain;
  secure.ServeBytes("/f", bytes);
  plain.ServeBytes("/f", bytes);
  auto moved_to = [](std::string location) {
    return [location](const test::HttpRequest&) {
      return test::HttpReply{302, "moved", "text/plain", {{"Location", location}}};
    };
  };
  secure.Handle("GET", "/to-http", moved_to(plain.url("/f")));
  secure.Handle("GET", "/to-https", moved_to(secure.url("/f")));
  plain.Handle("GET", "/to-http", moved_to(plain.url("/f")));
  struct Case {
    const char* what;
    std::string url;
    teemo::Result result;
  };
  const Case cases[] = {
      {"https to http", secure.url("/to-http"), teemo::FETCH_FILE_INFO_FAILED},
      {"https to https", secure.url("/to-https"), teemo::SUCCESSED},
      {"http to http", plain.url("/to-http"), teemo::SUCCESSED},
  };
  teemo::Teemo kit;
  kit.setTlsSetup([bundle = U8(test::TestCaBundlePath())](CURL* handle) {
    web_client::ApplyCertificatePolicy(handle, bundle);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plain.ClearRequests();
    EXPECT_EQ(Download(kit, c.url), c.result);
    if (c.result == teemo::SUCCESSED) {
      EXPECT_TRUE(test::ReadFileBytes(target_) == bytes) << "content differs";
      fs::remove(target_);
    } else {
      EXPECT_FALSE(fs::exists(target_));
      EXPECT_TRUE(plain.requests("/f").empty());
    }
  }
}

// A proxy option is named on every handle of the transfer, and with it libcurl reads no proxy
// variable of the environment: an empty one goes direct, a named one through that proxy.
TEST_F(TeemoTest, ProxyOptionIsTakenOverTheEnvironment) {
  const std::string bytes = Payload(200 * 1024);
  server_.ServeBytes("/f", bytes);
  test::LoopbackServer environment_proxy;
  test::LoopbackServer named_proxy;
  test::ScopedEnvironment environment;
  ASSERT_TRUE(environment.Set(L"ALL_PROXY", L"http://127.0.0.1:" + std::to_wstring(environment_proxy.port())));
  teemo::Teemo kit;
  ASSERT_EQ(kit.setThreadNum(2), teemo::SUCCESSED);
  ASSERT_EQ(kit.setMinSliceBytes(kSmallSlice), teemo::SUCCESSED);

  kit.setProxy(teemo::ProxyOption{"", ""});
  EXPECT_EQ(Download(kit, server_.url("/f")), teemo::SUCCESSED);
  EXPECT_TRUE(test::ReadFileBytes(target_) == bytes) << "content differs";

  kit.setProxy(teemo::ProxyOption{"127.0.0.1:" + std::to_string(named_proxy.port()), ""});
  EXPECT_EQ(Download(kit, server_.url("/g")), teemo::FETCH_FILE_INFO_FAILED);
  const auto asked = named_proxy.requests();
  ASSERT_FALSE(asked.empty());
  for (const auto& request : asked) EXPECT_EQ(request.target, server_.url("/g"));
  EXPECT_TRUE(environment_proxy.requests().empty());
}

// The information request's connection carries the data, and the next transfer from the same
// server starts on the connection left open, until the kit closes it.
TEST_F(TeemoTest, KeptAliveConnectionCarriesTheDataAndTheNextTransfer) {
  test::LoopbackServer server(test::LoopbackServer::Transport::kHttps, 0, 100);
  // On two starved cores the kit's requests on a kept connection can be seconds apart; with the
  // server's short wait for a request it closed such a connection, and the kit opened others
  // (4 connections where 2 were counted). The case closes what idles before the server's stop.
  server.SetRequestWait(std::chrono::seconds(60));
  const std::string first = Payload(200 * 1024, 1);
  const std::string second = Payload(300 * 1024, 2);
  server.ServeBytes("/a", first);
  server.ServeBytes("/b", second);
  teemo::Teemo kit;
  kit.setTlsSetup([bundle = U8(test::TestCaBundlePath())](CURL* handle) {
    web_client::ApplyCertificatePolicy(handle, bundle);
  });
  ASSERT_EQ(Download(kit, server.url("/a")), teemo::SUCCESSED);
  EXPECT_TRUE(test::ReadFileBytes(target_) == first) << "content differs";
  fs::remove(target_);
  ASSERT_EQ(Download(kit, server.url("/b")), teemo::SUCCESSED);
  EXPECT_TRUE(test::ReadFileBytes(target_) == second) << "content differs";
  EXPECT_EQ(server.requests().size(), 4u);  // HEAD and GET, twice
  EXPECT_EQ(server.connections(), 1u);

  kit.closeIdleConnections();
  fs::remove(target_);
  ASSERT_EQ(Download(kit, server.url("/a")), teemo::SUCCESSED);
  EXPECT_EQ(server.connections(), 2u);
  kit.closeIdleConnections();  // no idle connection for the server's stop to wait on
}

// The index on disk is outside input: anything that does not tile the file exactly is refused.
// Starts from several threads while each transfer is stopped at once, so workers end while
// another start is under way: no start assigns over a running worker (which would end the
// process), and each one gets its result exactly once.
TEST_F(TeemoTest, ConcurrentStartsWhileTransfersEndAtOnce) {
  test::RefusingPort refusing;
  teemo::Teemo kit;
  std::atomic<int> results{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto future = kit.start(refusing.url("/x"), U8(target_), [&](teemo::Result) { ++results; }, nullptr, nullptr);
        kit.stop();
        future.wait();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(results.load(), 300);
}

TEST(TeemoIndexTest, ParsesOnlyConsistentIndexes) {
  using teemo::detail::IndexRecord;
  const IndexRecord good{"http://h/f", 100, "\"e\"", {{0, 49, 10}, {50, 99, 50}}};
  const std::string text = teemo::detail::FormatIndex(good);
  auto back = teemo::detail::ParseIndex(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, good.url);
  EXPECT_EQ(back->validator, good.validator);
  ASSERT_EQ(back->slices.size(), 2u);
  EXPECT_EQ(back->slices[0].written, 10);

  const char* head = "teemo-index 1\nurl http://h/f\nsize 100\nvalidator \nslices 2\n";
  const std::string bad[] = {
      std::string(head) + "0 49 10\n51 99 0\n",   // gap
      std::string(head) + "0 49 10\n40 99 0\n",   // overlap
      std::string(head) + "0 49 10\n50 100 0\n",  // past the end
      std::string(head) + "0 49 60\n50 99 0\n",   // more written than the slice holds
      std::string(head) + "0 49 10\n",            // missing slice
      std::string(head) + "0 49 -1\n50 99 0\n",   // negative
      std::string(head) + "0 49 10 7\n50 99 0\n", // a fourth field
      std::string(head) + "0 49\n50 99 0\n",      // a missing field
      std::string(head) + "0 49 10\n50 99 0\njunk\n",  // text after the last slice
      "teemo-index 2\nurl x\nsize 1\nvalidator \nslices 1\n0 0 0\n",
      "",
  };
  for (const std::string& t : bad) EXPECT_FALSE(teemo::detail::ParseIndex(t)) << t;

  // Fields may be parted by any run of blanks, and the last line may lack its newline.
  auto spaced = teemo::detail::ParseIndex(std::string(head) + "0\t49  10\r\n50 99 50");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->slices[1].end, 99);
  EXPECT_EQ(spaced->slices[1].written, 50);
}

}  // namespace

// The feedback entry points: the 60 s rule and the paths it hands out, the clipboard text read
// back, the feedback page URL, and one real diagnosis pack made, listed and uploaded.
#include "tool/feedback.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>

#include "archive_fixtures.h"
#include "base/desktop_start.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "bit7z/bit7z.h"
#include "data/gateway_hosts.h"
#include "loopback_server.h"
#include "portable/feedback/diagnosis.h"
#include "portable/feedback/diagnosis_report.h"
#include "probe/diagnosis_facts.h"
#include "probe/process_sampler.h"
#include "product/multi_inst.h"
#include "registry_redirect.h"
#include "scratch.h"
#include "shell_start_recorder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kDeviceId[] = "0123456789abcdef0123456789abcdef";

std::string LocalDate(uint64_t ticks) {
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000ull);
  std::tm local{};
  localtime_s(&local, &seconds);
  char date[16] = {};
  std::strftime(date, sizeof(date), "%Y/%m/%d", &local);
  return date;
}

std::string ReadClipboardText() {
  if (!::OpenClipboard(nullptr)) return "<no clipboard>";
  std::string text;
  if (HANDLE data = ::GetClipboardData(CF_TEXT)) {
    if (const char* locked = static_cast<const char*>(::GlobalLock(data))) {
      text = locked;
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return text;
}

std::string UrlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Query members in order, decoded; fails the test on a raw character that needs encoding.
std::vector<std::pair<std::string, std::string>> QueryMembers(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> members;
  const size_t query = url.find('?');
  size_t start = query + 1;
  while (query != std::string::npos && start <= url.size()) {
    size_t end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    const std::string member = url.substr(start, end - start);
    const size_t eq = member.find('=');
    const std::string raw = member.substr(eq + 1);
    EXPECT_EQ(raw.find_first_of("\"|#?= "), std::string::npos) << raw;
    members.emplace_back(member.substr(0, eq), UrlDecode(raw));
    start = end + 1;
  }
  return members;
}

class FeedbackTest : public testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().Init(L"Corvane");
    ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetProductRegKey(), L"ChannelId", 0xFFFFFFFFu));
  }

  // Each test runs on its own stretch of the monotonic clock, far from the others' starts.
  static std::chrono::steady_clock::time_point Base(int hours) { return std::chrono::steady_clock::time_point(hours * 1h); }

  test::ScratchDir temp_{L"fbk"};
  test::ScopedTempEnv temp_env_{temp_.wpath()};
  test::ScopedRegistryRedirect registry_;
  std::chrono::steady_clock::time_point now_;
  uint64_t ticks_ = 17658432000000000ull;
  base::Seam<std::function<std::chrono::steady_clock::time_point()>>::ScopedOverride clock_ =
      FeedbackSeams::monotonic.Override([this] { return now_; });
  base::Seam<std::function<uint64_t()>>::ScopedOverride ticks_seam_ =
      FeedbackSeams::ticks.Override([this] { return ticks_; });
  base::Seam<std::function<std::string()>>::ScopedOverride device_ =
      FeedbackSeams::device_id.Override([] { return std::string(kDeviceId); });
  std::vector<std::wstring> opened_;
  base::Seam<std::function<void(const std::wstring&)>>::ScopedOverride open_ =
      FeedbackSeams::open_url.Override([this](const std::wstring& url) { opened_.push_back(url); });
};

struct Workers {
  struct Started {
    std::string remote;
    std::wstring local;
    std::function<void(bool)> done;
  };
  std::vector<Started> started;
  base::Seam<FeedbackSeams::Worker>::ScopedOverride Install() {
    return FeedbackSeams::worker.Override([this](std::string remote, std::wstring local, std::function<void(bool)> done) {
      started.push_back({std::move(remote), std::move(local), std::move(done)});
    });
  }
};

// Purpose: the feedback page is opened, from an elevated process, by the desktop's shell process, with the
// folder of the program that opens web pages as working folder (not this process's).
TEST(FeedbackPage, OpenedThroughTheDesktopShell) {
  test::ShellStartRecorder shell;
  const std::wstring url = L"https://feedback.invalid/page?id=1";
  FeedbackSeams::open_url.Get()(url);
  const auto asked = shell.Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].file, url);
  EXPECT_EQ(asked[0].directory, WorkingFolderFor(url));
  EXPECT_FALSE(asked[0].directory.empty());
}

// Purpose: one pack per 60 s on the monotonic clock and none beside one in flight; a refused
// request answers the pack in flight or the last one made, never a failed or unstarted one.
TEST_F(FeedbackTest, SixtySecondRuleAndPathsHandedOut) {
  Workers workers;
  auto restore = workers.Install();
  now_ = Base(10);
  const std::string first = StartDiagnosisUpload();
  ASSERT_EQ(workers.started.size(), 1u);
  EXPECT_EQ(first, "corvane/diagnosis/" + LocalDate(ticks_) + "/" + kDeviceId + "/17658432000000000.7z");
  EXPECT_EQ(workers.started[0].remote, first);
  EXPECT_EQ(fs::path(workers.started[0].local).filename(), L"CorvaneDiagnosis-17658432000000000.7z");
  EXPECT_EQ(fs::path(workers.started[0].local).parent_path(), temp_.path() / L"Pelkrow" / L"Corvane");

  ticks_ += 300000000;  // 30 s later
  now_ += 30s;
  EXPECT_EQ(StartDiagnosisUpload(), first);  // in flight
  workers.started[0].done(true);
  now_ += 29s;
  EXPECT_EQ(StartDiagnosisUpload(), first);  // last made
  EXPECT_EQ(workers.started.size(), 1u);

  now_ += 1s;  // exactly 60 s after the start
  ticks_ = 17658433000000000ull;
  const std::string second = StartDiagnosisUpload();
  ASSERT_EQ(workers.started.size(), 2u);
  EXPECT_NE(second, first);
  workers.started[1].done(false);  // that pack was never made
  now_ += 10s;
  EXPECT_EQ(StartDiagnosisUpload(), first);

  // A pack still being made after the 60 s keeps a second one from starting.
  now_ += 1h;
  const std::string third = StartDiagnosisUpload();
  ASSERT_EQ(workers.started.size(), 3u);
  now_ += 5min;
  EXPECT_EQ(StartDiagnosisUpload(), third);
  EXPECT_EQ(workers.started.size(), 3u);
  workers.started[2].done(true);
}

// Purpose: the clipboard gets three lines joined by single line feeds, the channel id unsigned;
// the support link opens and starts a pack whose path is the one copied.
TEST_F(FeedbackTest, ClipboardTextAndLinkWithDiagnosis) {
  CopyDiagnosisToClipboard("corvane/diagnosis/x.7z", "code-7-d0-0-d1-0-d2-0-d3-0");
  EXPECT_EQ(ReadClipboardText(), "Diagnosis Path: corvane/diagnosis/x.7z\nChannel Id: 4294967295\ncode-7-d0-0-d1-0-d2-0-d3-0");

  Workers workers;
  auto restore = workers.Install();
  now_ = Base(20);
  OpenLinkWithDiagnosis("https://group.example.invalid/join?g=1", true);
  ASSERT_EQ(opened_, std::vector<std::wstring>{L"https://group.example.invalid/join?g=1"});
  ASSERT_EQ(workers.started.size(), 1u);
  EXPECT_EQ(ReadClipboardText(), "Diagnosis Path: " + workers.started[0].remote + "\nChannel Id: 4294967295\n" +
                                     MakeErrorCodeText());
  workers.started[0].done(true);
  OpenLinkWithDiagnosis("https://group.example.invalid/join?g=1", false);
  EXPECT_EQ(workers.started.size(), 1u);
  EXPECT_EQ(MakeErrorCodeText(), "code-0-d0-0-d1-0-d2-0-d3-0");
}

// Purpose: the feedback page URL has its members in order, every value URL-encoded, and the
// customInfo and clientInfo forms for a page without diagnosis and a machine without displays.
TEST_F(FeedbackTest, FeedbackPageUrl) {
  auto no_displays = diagnosis::g_display_device_strings.Override([] { return std::vector<std::wstring>{}; });
  OpenFeedbackPage(false);
  ASSERT_EQ(opened_.size(), 1u);
  const std::string url = WideToUtf8(opened_[0]);
  EXPECT_EQ(url.rfind("https://feedback.corvane.invalid/product/104512?", 0), 0u) << url;
  const auto members = QueryMembers(url);
  std::vector<std::string> keys;
  for (const auto& member : members) keys.push_back(member.first);
  ASSERT_EQ(keys, (std::vector<std::string>{"nickname", "avatar", "openid", "clientInfo", "clientVersion", "osVersion",
                                            "customInfo"}));
  EXPECT_EQ(members[0].second, "隐士cdef");
  EXPECT_EQ(members[1].second, "\"https://feedback.corvane.invalid/static/product-logo.png\"");
  EXPECT_EQ(members[2].second, kDeviceId);
  EXPECT_TRUE(std::regex_match(members[3].second, std::regex(R"([^|]*\|\|\d+)"))) << members[3].second;
  EXPECT_FALSE(members[4].second.empty());
  EXPECT_TRUE(std::regex_match(members[5].second, std::regex(R"(windows\|\d+\.\d+\.\d+)"))) << members[5].second;
  EXPECT_EQ(members[6].second, "corvane-install|code-0-d0-0-d1-0-d2-0-d3-0|null|null|null|0");

  // Text that would change the URL stays inside its value; an empty version falls back.
  const auto tricky = QueryMembers(BuildFeedbackUrl(kDeviceId, "", "a&b=c #d", "", ""));
  EXPECT_EQ(tricky[6].second, "null|a&b=c #d|null|null|null|0");
  EXPECT_TRUE(std::regex_match(tricky[4].second, std::regex(R"([^|]*\|[^|]*\|Pelkrow)"))) << tricky[4].second;
}

// Purpose: a real pack through the default worker: collected from the sources, packed with the
// archive library written from this program's resource, listed back, then uploaded.
TEST_F(FeedbackTest, RealPackIsMadeListedAndUploaded) {
  test::ScratchDir sources_dir(L"srcs");
  diagnosis::SourceFolders folders;
  folders.product_temp = (sources_dir / L"ptemp").wstring();
  folders.engine_dir = (sources_dir / L"engine").wstring();
  fs::create_directories(sources_dir / L"ptemp");
  fs::create_directories(sources_dir / L"engine/5.1.0.3/logs");
  test::WriteFileBytes(sources_dir / L"ptemp/corvane_install.log", "install log");
  test::WriteFileBytes(sources_dir / L"engine/5.1.0.3/logs/engine.log", std::string(100000, 'e'));
  auto sources = diagnosis::g_source_folders.Override([&] { return folders; });
  auto events = diagnosis::g_event_log_export.Override(
      [](const std::wstring&, const std::wstring&, const std::wstring&) -> uint32_t { return 120; });
  auto sleep = g_sampler_sleep.Override([](std::chrono::milliseconds) {});
  auto wmi = g_facts_wmi.Override(nullptr);

  test::LoopbackServer gateway;
  gateway.Handle("POST", "/upload/callback_log", [](const test::HttpRequest&) { return test::HttpReply{200}; });
  const data::GatewayHosts saved = data::CurrentGatewayHosts();
  std::string host = gateway.url("/");
  host.pop_back();
  data::SetGatewayHosts({host, "", ""});
  data::SetApiDebugModeProvider([] { return false; });

  now_ = Base(30);
  testing::internal::CaptureStdout();
  const std::string remote = StartDiagnosisUpload();
  const bool uploaded = gateway.WaitForRequests(1, std::chrono::seconds(120));
  testing::internal::GetCapturedStdout();
  data::SetGatewayHosts(saved);
  data::SetApiDebugModeProvider(nullptr);
  ASSERT_TRUE(uploaded);

  const fs::path pack = temp_.path() / L"Pelkrow" / L"Corvane" / L"CorvaneDiagnosis-17658432000000000.7z";
  ASSERT_TRUE(fs::exists(pack));
  EXPECT_FALSE(fs::exists(pack.parent_path() / L"CorvaneDiagnosis"));
  EXPECT_FALSE(fs::exists(pack.parent_path() / L"install-resources" / L"7za.dll"));  // its own folder, gone again
  bit7z::Bit7zLibrary lister(test::ArchiveLibraryPath());
  bit7z::BitArchiveReader reader(lister, pack.wstring(), bit7z::BitFormat::SevenZip);
  std::map<std::wstring, uint64_t> entries;
  for (const auto& item : reader.items()) entries[item.path] = item.size;
  EXPECT_EQ(entries.count(L"diagnosis.log"), 1u);
  EXPECT_EQ(entries[L"[temp-install]corvane_install.log"], 11u);
  EXPECT_EQ(entries[L"[corvane-5.1.0.3]engine.log"], 100000u);
  EXPECT_EQ(entries.size(), 3u);

  const auto request = gateway.requests()[0];
  EXPECT_EQ(request.target, "/upload/callback_log?remote_path=" + remote);
}

}  // namespace

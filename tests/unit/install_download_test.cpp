// The full install's component list, cached-archive check and download stage, against the
// loopback file host with the kit's clocks shortened and the engine's sleeps recorded.
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/held_chain.h"
#include "base/no_follow_tree.h"
#include "base/registry.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "engine_test_support.h"
#include "impl/install.h"
#include "loopback_server.h"
#include "portable/webclient/proxy_choice.h"
#include "portable/webclient/transfer_policy.h"
#include "portable/sqlite/core/sqlite_database.h"
#include "recording_folders.h"
#include "registry_redirect.h"
#include "report_capture.h"
#include "scratch.h"
#include "scoped_env.h"
#include "teemo/timing.h"
#include "test_certs.h"
#include "tool/installer_report.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Payload(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::string Md5Of(const std::string& bytes) { return GetStringMd5(bytes.data(), static_cast<uint32_t>(bytes.size())); }

data::Component MakeComponent(std::string name, ComponentType type, const std::string& bytes, std::string url) {
  data::Component c;
  c.name = std::move(name);
  c.type = type;
  c.size = bytes.size();
  c.md5 = Md5Of(bytes);
  c.url = std::move(url);
  return c;
}

// Keeps the engine's databases in a scratch folder.
struct ScopedDbFolder {
  explicit ScopedDbFolder(const fs::path& folder)
      : db(DatabaseFolderSeam().Override([d = folder.wstring()] { return d; })),
        logs(DatabaseLogsPlaceSeam().Override([d = folder.wstring()] { return DatabaseLogsPlace{d, L"logs"}; })) {}
  base::Seam<std::function<std::wstring()>>::ScopedOverride db;
  base::Seam<std::function<DatabaseLogsPlace()>>::ScopedOverride logs;
};

// Exposes the phase so the list can be requested as the download stage does.
class TestInstall : public Install {
 public:
  using Install::Install;
  void EnterPhase(InstallPhase phase) { SetPhaseForTest(phase); }
  std::vector<data::Component>& list() { return components_; }
  void SetTotal(uint64_t total) { SetTotalForTest(total); }
  DWORD HoldFolder() { return HoldComponentFolderForTest(); }
};

class InstallDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_->component_dir = dir_.wpath();
    config_->full_install = false;
    config_->sdk_product.clear();
  }

  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(sleep_mutex_);
    return sleeps_;
  }

  // Holding the component folder as the download stage does: its archives are checked and
  // renamed relative to it.
  std::shared_ptr<TestInstall> MakeInstall() {
    auto install = std::make_shared<TestInstall>(front_end_);
    EXPECT_EQ(install->HoldFolder(), static_cast<DWORD>(ERROR_SUCCESS));
    return install;
  }

  // Stall sampling every 2 ms, so 31 samples take tens of milliseconds; the kit's own read
  // time-out stays far away.
  base::Seam<teemo::Timing>::ScopedOverride timing_ = teemo::TimingSeam().Override(
      teemo::Timing{2ms, 2ms, 60000ms, 5000ms});
  std::mutex sleep_mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(std::chrono::milliseconds)> on_sleep_;
  // Pauses are recorded and then last no time, unless a test asks for a length of its own.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> pause_length_;
  base::Seam<install_seams::PauseLength>::ScopedOverride sleep_ = install_seams::g_download_pause.Override(
      [this](std::chrono::milliseconds d) {
        std::function<void(std::chrono::milliseconds)> hook;
        std::function<std::chrono::milliseconds(std::chrono::milliseconds)> length;
        {
          std::lock_guard lock(sleep_mutex_);
          sleeps_.push_back(d);
          hook = on_sleep_;
          length = pause_length_;
        }
        if (hook) hook(d);
        return length ? length(d) : 0ms;
      });
  base::Seam<std::shared_ptr<install_seams::DownloadProcessState>>::ScopedOverride state_ =
      install_seams::g_download_state.Override(std::make_shared<install_seams::DownloadProcessState>());
  test::ScopedGConfig config_;
  test::ScratchDir dir_{L"dl"};
  test::RecordingFolders folders_;  // the folder rule reads owners the prefix does not keep
  ScopedDbFolder db_{dir_ / L"db"};
  test::LoopbackServer server_;
  test::ReportCapture reports_;
  std::shared_ptr<test::RecordingFrontEnd> front_end_ = std::make_shared<test::RecordingFrontEnd>();
};

// Kept types per configuration; the sort puts the main component first.
TEST(InstallListTest, FilterKeepsTypesByClientAndEngineType) {
  struct Case {
    int32_t client_type;
    int32_t engine_type;
    std::vector<ComponentType> kept;
  };
  const Case cases[] = {
      {-1, 0, {ComponentType::kMain}},
      {-1, 1, {ComponentType::kMain, ComponentType::kImage}},
      {-1, 2, {ComponentType::kMain, ComponentType::kRuntime}},
      {4, 0, {ComponentType::kMain, ComponentType::kRuntime}},
      {4, 1, {ComponentType::kMain, ComponentType::kImage, ComponentType::kRuntime}},
  };
  for (const Case& c : cases) {
    std::vector<data::Component> list;
    for (ComponentType t : {ComponentType::kRuntime, ComponentType::kBox, ComponentType::kImage, ComponentType::kMain,
                            ComponentType::kVxGamer, ComponentType::kOther}) {
      data::Component comp;
      comp.type = t;
      list.push_back(comp);
    }
    Install::EraseFilteredComponents(list, c.client_type, c.engine_type);
    Install::SortComponentsByType(list);
    std::vector<ComponentType> types;
    for (const auto& comp : list) types.push_back(comp.type);
    EXPECT_EQ(types, c.kept) << "client " << c.client_type << " engine " << c.engine_type;
  }
}

TEST(InstallListTest, ConnectionCountFollowsHardwareThreadsUpToAHundred) {
  EXPECT_EQ(DownloadConnectionCount(0, 1), 1);
  EXPECT_EQ(DownloadConnectionCount(8, 1), 8);
  EXPECT_EQ(DownloadConnectionCount(100, 1), 100);
  EXPECT_EQ(DownloadConnectionCount(101, 1), 1);  // left as it was
}

// The list from the gateway: unsafe names never become paths, sizes add up, the experiment id
// defaults to "Empty", and full-install keeps every type.
TEST_F(InstallDownloadTest, RequestCompInfoFiltersUnsafeNamesAndSumsSizes) {
  data::ClientUpdateInfo info;
  info.version = "9.1.0.3";
  info.exp_id = "";
  data::Component main = MakeComponent("main_pkg", ComponentType::kMain, "m", "http://x/m");
  main.size = 1000;
  data::Component box = MakeComponent("box", ComponentType::kBox, "b", "http://x/b");
  box.size = 20;
  data::Component evil = MakeComponent("..\\..\\Windows\\evil", ComponentType::kBox, "e", "http://x/e");
  info.components = {box, evil, main};
  auto fetch = install_seams::g_request_update_info.Override([&] { return std::optional(info); });

  {
    auto install = MakeInstall();
    EXPECT_FALSE(install->RequestCompInfo()) << "phase 0 asks no one";
    install->EnterPhase(InstallPhase::kRequesting);
    ASSERT_TRUE(install->RequestCompInfo());
    ASSERT_EQ(install->components().size(), 1u);
    EXPECT_EQ(install->components()[0].name, "main_pkg");
    EXPECT_EQ(install->total_size(), 1000u);
    EXPECT_EQ(config_->GetExpId(), "Empty");
  }
  {
    config_->full_install = true;
    auto install = MakeInstall();
    install->EnterPhase(InstallPhase::kRequesting);
    ASSERT_TRUE(install->RequestCompInfo());
    ASSERT_EQ(install->components().size(), 2u);  // the box stays, the unsafe name never
    EXPECT_EQ(install->components()[0].type, ComponentType::kMain);
    EXPECT_EQ(install->total_size(), 1020u);
  }
  {
    info.components[2].name = "../main";
    auto install = MakeInstall();
    install->EnterPhase(InstallPhase::kRequesting);
    EXPECT_FALSE(install->RequestCompInfo()) << "a main component with an unsafe name is no list";
  }
}

// The experiment id is written into the machine's product key: the gateway's or the store row's
// text is kept only when it is short plain text.
TEST_F(InstallDownloadTest, ExperimentIdIsKeptOnlyAsShortPlainText) {
  struct Case {
    std::optional<std::string> id;
    std::string kept;
  };
  const Case cases[] = {
      {"exp_42-b v2", "exp_42-b v2"},
      {std::nullopt, "Empty"},
      {"", "Empty"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), "Empty"},
      {"a\r\nb", "Empty"},
      {std::string("a\0b", 3), "Empty"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    data::ClientUpdateInfo info;
    info.version = "9.1.0.3";
    info.exp_id = c.id;
    info.components = {MakeComponent("main_pkg", ComponentType::kMain, "m", "http://x/m")};
    auto fetch = install_seams::g_request_update_info.Override([&] { return std::optional(info); });
    auto install = MakeInstall();
    install->EnterPhase(InstallPhase::kRequesting);
    ASSERT_TRUE(install->RequestCompInfo());
    EXPECT_EQ(config_->GetExpId(), c.kept) << c.id.value_or("(none)").size() << " bytes";
  }
}

// An SDK product's list is kept in the OEM table for its channel; the install stage of a
// later install-only run of the user's own takes it from there without asking the gateway (an
// elevated run asks the gateway: elevated_user_values_test).
TEST_F(InstallDownloadTest, SdkListIsKeptForALaterInstallOnlyRun) {
  auto not_elevated = base::UserRightsSeams::Elevated().Override([] { return false; });
  config_->sdk_product = "sdk";
  config_->config.channel_id = 777001;
  data::ClientUpdateInfo info;
  info.version = "9.1.0.3";
  info.components = {MakeComponent("main_pkg", ComponentType::kMain, "m", "http://x/m")};
  {
    auto fetch = install_seams::g_request_update_info.Override([&] { return std::optional(info); });
    auto first = MakeInstall();
    first->EnterPhase(InstallPhase::kRequesting);
    ASSERT_TRUE(first->RequestCompInfo());
    EXPECT_FALSE(first->from_oem_cache());
  }
  auto offline = install_seams::g_request_update_info.Override([] { return std::optional<data::ClientUpdateInfo>(); });
  auto second = MakeInstall();
  second->EnterPhase(InstallPhase::kInstallStart);
  ASSERT_TRUE(second->RequestCompInfo());
  EXPECT_TRUE(second->from_oem_cache());
  ASSERT_EQ(second->components().size(), 1u);
  EXPECT_EQ(second->components()[0].name, "main_pkg");
  EXPECT_EQ(config_->corvane_main_version, "9.1.0.3");
}

// Archives on disk: a matching MD5 in any letter case is kept; a wrong one is deleted.
TEST_F(InstallDownloadTest, CheckComponentCacheKeepsOnlyVerifiedArchives) {
  auto install = MakeInstall();
  const std::string good = Payload(1000, 1);
  data::Component a = MakeComponent("a", ComponentType::kMain, good, "http://x/a");
  for (char& ch : a.md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  test::WriteFileBytes(dir_ / L"a.7z", good);
  install->list() = {a};
  EXPECT_TRUE(install->CheckComponentCache());
  EXPECT_TRUE(fs::exists(dir_ / L"a.7z"));

  data::Component b = MakeComponent("b", ComponentType::kImage, "other bytes", "http://x/b");
  test::WriteFileBytes(dir_ / L"b.7z", good);
  install->list() = {a, b};
  EXPECT_FALSE(install->CheckComponentCache());
  EXPECT_TRUE(fs::exists(dir_ / L"a.7z"));
  EXPECT_FALSE(fs::exists(dir_ / L"b.7z"));
  EXPECT_FALSE(install->CheckComponentCache()) << "missing archive";
}

// Archives already in the download folder (one the user can write): each is opened relative to
// the held folder and never through a link; a file of another length than listed is not the
// archive and is never read (a sparse file may claim a terabyte, and its hash would take about
// half an hour a TiB); and the run's stop ends a hash under way, which leaves the archive where
// it is (a stop is no mismatch). The old code hashed every one of these by its path, to the end.
TEST_F(InstallDownloadTest, CachedArchivesAreReadOnlyAsTheListedFile) {
  constexpr uint64_t kTiB = 1ull << 40;
  const auto make_sparse = [](const fs::path& path, uint64_t size) {
    const base::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file) << ::GetLastError();
    // Windows keeps the unwritten range unallocated only when told; Wine's files are sparse anyway.
    DWORD returned = 0;
    ::DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    ASSERT_TRUE(::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file.get()))
        << ::GetLastError();
  };
  const std::string good = Payload(1000, 21);
  const data::Component listed = MakeComponent("a", ComponentType::kMain, good, "http://x/a");
  const fs::path archive = dir_ / L"a.7z";
  constexpr auto kPrompt = std::chrono::seconds(60);  // a TiB's hash takes many minutes

  {
    SCOPED_TRACE("a sparse file far longer than listed");
    make_sparse(archive, kTiB);
    auto install = MakeInstall();
    install->list() = {listed};
    const auto start = Clock::now();
    EXPECT_FALSE(install->CheckComponentCache());
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_FALSE(fs::exists(archive)) << "not the archive: it goes";
  }
  {
    SCOPED_TRACE("the listed bytes behind a link");
    test::WriteFileBytes(archive, good);
    const std::wstring link = archive.lexically_normal().wstring();
    auto marked = base::g_link_attributes.Override([link](const std::wstring& path, DWORD reported) {
      return fs::path(path).lexically_normal().wstring() == link ? (reported | FILE_ATTRIBUTE_REPARSE_POINT) : reported;
    });
    auto install = MakeInstall();
    install->list() = {listed};
    EXPECT_FALSE(install->CheckComponentCache());
    EXPECT_FALSE(fs::exists(archive)) << "the link goes as a link";
  }
  {
    SCOPED_TRACE("stopped before the check");
    test::WriteFileBytes(archive, good);
    auto install = MakeInstall();
    install->list() = {listed};
    install->Stop();
    EXPECT_FALSE(install->CheckComponentCache());
    EXPECT_TRUE(test::ReadFileBytes(archive) == good) << "a stop is no mismatch";
  }
  {
    SCOPED_TRACE("stopped during the hash of a terabyte listed as such");
    fs::remove(archive);
    make_sparse(archive, kTiB);
    data::Component huge = listed;
    huge.size = kTiB;
    auto install = MakeInstall();
    install->list() = {huge};
    auto checked = std::make_shared<std::promise<bool>>();
    std::future<bool> result = checked->get_future();
    std::thread check([install, checked] { checked->set_value(install->CheckComponentCache()); });
    std::this_thread::sleep_for(200ms);  // most likely under way by now; before it would do as well
    const auto stopped = Clock::now();
    install->Stop();
    if (result.wait_for(kPrompt) != std::future_status::ready) {
      check.detach();  // still hashing: it owns what it uses
      FAIL() << "the stop did not end the hash";
    }
    check.join();
    EXPECT_FALSE(result.get());
    EXPECT_LT(Clock::now() - stopped, kPrompt);
    EXPECT_TRUE(fs::exists(archive));
  }
}

// Main archive fine, one extra with a wrong MD5, one that no transport can fetch: the run goes
// on, the two extras are marked unusable and leave no archive behind.
TEST_F(InstallDownloadTest, FailedExtrasAreMarkedAndLeaveNoArchive) {
  const std::string main_bytes = Payload(300 * 1024, 1);
  const std::string image_bytes = Payload(100 * 1024, 2);
  server_.ServeBytes("/main", main_bytes);
  server_.ServeBytes("/image", image_bytes);
  auto install = MakeInstall();
  data::Component main = MakeComponent("main", ComponentType::kMain, main_bytes, server_.url("/main"));
  data::Component image = MakeComponent("image", ComponentType::kImage, image_bytes, server_.url("/image"));
  image.md5 = Md5Of("not these bytes");
  data::Component runtime = MakeComponent("runtime", ComponentType::kRuntime, "x", server_.url("/missing"));
  install->list() = {main, image, runtime};
  install->SetTotal(main.size + image.size + runtime.size);

  EXPECT_EQ(install->Download(), InstErrorCode::kSuccess);
  EXPECT_TRUE(test::ReadFileBytes(dir_ / L"main.7z") == main_bytes) << "content differs";
  EXPECT_TRUE(install->IsComponentUsable(main));
  EXPECT_FALSE(install->IsComponentUsable(image));
  EXPECT_FALSE(install->IsComponentUsable(runtime));
  for (const wchar_t* leftover : {L"image.7z", L"image.7z.part", L"image.7z.part.teemo", L"image.7z.part.efdindex",
                                  L"runtime.7z", L"runtime.7z.part", L"main.7z.part"}) {
    EXPECT_FALSE(fs::exists(dir_ / leftover)) << fs::path(leftover).string();
  }
  EXPECT_EQ(install->completed_size(), main.size);
  const auto errors = reports_.events("dt_error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].params.at("error_code"), "7");
  EXPECT_EQ(errors[0].params.at("error_message"), image.url);
  EXPECT_EQ(errors[1].params.at("error_code"), "2");
  EXPECT_EQ(errors[1].params.at("detail_code_0"), std::to_string(teemo::FETCH_FILE_INFO_FAILED));
  EXPECT_EQ(errors[1].params.at("detail_code_2"), "404");
  EXPECT_EQ(errors[1].params.at("error_message_2"), "404");
}

// A main archive with the wrong MD5 ends the stage with 7 and never takes the archive's name.
TEST_F(InstallDownloadTest, MainMd5MismatchIsCodeSevenAndNothingStays) {
  server_.ServeBytes("/main", Payload(64 * 1024, 3));
  auto install = MakeInstall();
  data::Component main = MakeComponent("main", ComponentType::kMain, Payload(64 * 1024, 3), server_.url("/main"));
  main.md5 = Md5Of("expected other");
  install->list() = {main};
  EXPECT_EQ(install->Download(), InstErrorCode::kMainMd5Mismatch);
  EXPECT_FALSE(fs::exists(dir_ / L"main.7z"));
  EXPECT_FALSE(fs::exists(dir_ / L"main.7z.part"));
}

// A sound download whose archive name a folder holds: a download failure with the system's
// reason, never an MD5 mismatch. The main component ends the stage; another is skipped.
TEST_F(InstallDownloadTest, ArchiveNameThatCannotBeTakenIsADownloadFailure) {
  const std::string bytes = Payload(64 * 1024, 7);
  server_.ServeBytes("/pkg", bytes);
  for (const ComponentType type : {ComponentType::kMain, ComponentType::kImage}) {
    SCOPED_TRACE(ToInt(type));
    reports_.Clear();
    const fs::path folder = dir_ / L"pkg.7z";
    ASSERT_TRUE(fs::create_directory(folder));
    test::WriteFileBytes(folder / L"inside", "x");
    auto install = MakeInstall();
    const data::Component component = MakeComponent("pkg", type, bytes, server_.url("/pkg"));
    install->list() = {component};
    const bool main = type == ComponentType::kMain;
    EXPECT_EQ(install->Download(), main ? InstErrorCode::kDownloadFailed : InstErrorCode::kSuccess);
    if (!main) {
      EXPECT_FALSE(install->IsComponentUsable(component));
    }
    const auto errors = reports_.events("dt_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].params.at("error_code"), "2");
    EXPECT_NE(errors[0].params.at("detail_code_1"), "0") << "the system's error";
    EXPECT_EQ(errors[0].params.at("error_message"), component.url);
    EXPECT_EQ(errors[0].params.at("error_message_1"), "");
    EXPECT_EQ(install->completed_size(), 0u);
    EXPECT_FALSE(fs::exists(dir_ / L"pkg.7z.part"));
    EXPECT_TRUE(fs::is_directory(folder));
    std::error_code ec;
    fs::remove(folder / L"inside", ec);
    fs::remove(folder, ec);
  }
}

// The list's size bounds what any transport takes, and a server's file of another size is not
// the component: announced larger or smaller, or a body of no announced length that goes past
// it, the kit's size result is final (one start, no pause, no fallback: the server would say so
// again); the fallback's body larger or smaller than listed ends the same way. Each is reported
// as the mismatch it is ("dt_error" 7, the kit's result and WinHTTP's error beside it), before
// the MD5 is asked, with nothing left behind. The old code retried the kit's refusal 15 times,
// 2 s apart, then ended a larger file as 2 and a smaller one as 7.
TEST_F(InstallDownloadTest, ServerSizeOtherThanTheListsIsFinalAndAMismatch) {
  // Stalls sampled as shipped: at the fixture's 2 ms a loaded machine's server, silent for a
  // few tens of milliseconds, looks stalled and the kit pauses and starts again.
  const auto shipped_timing = teemo::TimingSeam().Override(teemo::Timing{});
  const std::string bytes = Payload(256 * 1024, 14);
  const std::string listed = bytes.substr(0, 64 * 1024);
  // No Content-Length and far more than listed; the server ends it by itself.
  server_.ServeBytes("/endless", bytes);
  test::HttpFaults endless;
  endless.unannounced_bytes = 8 * bytes.size();
  server_.SetFaults("/endless", endless);
  server_.ServeBytes("/larger", bytes);
  server_.ServeBytes("/smaller", listed.substr(0, 1000));
  // Only WinHTTP (which sends a User-Agent) is answered: the fallback alone differs.
  const auto fallback_only = [this](const char* path, std::string body) {
    server_.Handle("GET", path, [body = std::move(body)](const test::HttpRequest& request) {
      if (!request.has_header("User-Agent")) return test::HttpReply{404, "no\n", "text/plain", {}};
      return test::HttpReply{200, body, "application/octet-stream", {}};
    });
  };
  fallback_only("/fallback_larger", bytes);
  fallback_only("/fallback_smaller", listed.substr(0, 1000));
  struct Case {
    const char* what;
    std::string path;
    teemo::Result kit;
    DWORD winhttp;
    std::string found;  // the size found on disk, when the file was written
  };
  const Case cases[] = {
      {"announced larger", "/larger", teemo::UNEXPECTED_FILE_SIZE, 0, "-1"},
      {"announced smaller", "/smaller", teemo::UNEXPECTED_FILE_SIZE, 0, "-1"},
      {"a body that does not end", "/endless", teemo::UNEXPECTED_FILE_SIZE, 0, "-1"},
      {"the fallback's body, larger", "/fallback_larger", teemo::FETCH_FILE_INFO_FAILED, ERROR_FILE_TOO_LARGE, "-1"},
      {"the fallback's body, smaller", "/fallback_smaller", teemo::SUCCESSED, 0, "1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reports_.Clear();
    {
      std::lock_guard lock(sleep_mutex_);
      sleeps_.clear();
    }
    auto install = MakeInstall();
    install->list() = {MakeComponent("main", ComponentType::kMain, listed, server_.url(c.path))};
    EXPECT_EQ(install->Download(), InstErrorCode::kMainMd5Mismatch);
    const auto errors = reports_.events("dt_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].params.at("error_code"), "7");
    EXPECT_EQ(errors[0].params.at("detail_code_0"), c.found == "-1" ? "0" : "1");
    EXPECT_EQ(errors[0].params.at("detail_code_1"), c.found);
    EXPECT_EQ(errors[0].params.at("detail_code_2"), std::to_string(c.kit));
    EXPECT_EQ(errors[0].params.at("detail_code_3"), std::to_string(c.winhttp));
    EXPECT_EQ(errors[0].params.at("error_message"), server_.url(c.path));
    for (const wchar_t* leftover : {L"main.7z", L"main.7z.part", L"main.7z.part.teemo", L"main.7z.part.efdindex"}) {
      EXPECT_FALSE(fs::exists(dir_ / leftover)) << fs::path(leftover).string();
    }
    if (c.kit == teemo::UNEXPECTED_FILE_SIZE) {
      EXPECT_TRUE(sleeps().empty()) << "started again";
      size_t kit_starts = 0;
      for (const auto& r : server_.requests(c.path)) {
        EXPECT_NE(r.header("User-Agent"), "corvane_install") << "the fallback was asked";
        kit_starts += r.method == "HEAD" ? 1 : 0;
      }
      EXPECT_EQ(kit_starts, 1u);
    }
  }
  // Any other component is left out of the install as a mismatching one is; the run goes on.
  auto install = MakeInstall();
  const data::Component image = MakeComponent("image", ComponentType::kImage, listed, server_.url("/larger"));
  install->list() = {image};
  EXPECT_EQ(install->Download(), InstErrorCode::kSuccess);
  EXPECT_FALSE(install->IsComponentUsable(image));
}

// A download host that the trusted list does not vouch for is refused by every transport the
// download tries (the kit, the probe, WinHTTP): no request reaches it and nothing stays.
TEST_F(InstallDownloadTest, UntrustedDownloadHostIsRefused) {
  test::LoopbackServer untrusted(test::LoopbackServer::Transport::kHttpsUntrusted);
  const std::string bytes = Payload(64 * 1024, 5);
  untrusted.ServeBytes("/main", bytes);
  auto install = MakeInstall();
  install->list() = {MakeComponent("main", ComponentType::kMain, bytes, untrusted.url("/main"))};
  EXPECT_NE(install->Download(), InstErrorCode::kSuccess);
  EXPECT_FALSE(fs::exists(dir_ / L"main.7z"));
  EXPECT_TRUE(untrusted.requests().empty());
}

// Elevated, the download kit's transfers take the machine's proxy setting (here: none), never
// the proxy the environment names.
TEST_F(InstallDownloadTest, ElevatedDownloadIgnoresTheEnvironmentsProxy) {
  test::LoopbackServer environment_proxy;
  test::ScopedEnvironment environment;
  ASSERT_TRUE(environment.Set(L"ALL_PROXY", L"http://127.0.0.1:" + std::to_wstring(environment_proxy.port())));
  auto elevated = web_client::ProxySeams::Elevated().Override([] { return true; });
  auto machine = web_client::ProxySeams::MachineProxy().Override([](web_client::MachineProxySetting&) { return DWORD{0}; });
  const std::string bytes = Payload(64 * 1024, 6);
  server_.ServeBytes("/main", bytes);
  auto install = MakeInstall();
  install->list() = {MakeComponent("main", ComponentType::kMain, bytes, server_.url("/main"))};
  EXPECT_EQ(install->Download(), InstErrorCode::kSuccess);
  EXPECT_TRUE(environment_proxy.requests().empty());
  EXPECT_FALSE(server_.requests("/main").empty());
}

// The kit cannot read the file information (libcurl's requests, which carry no User-Agent,
// are answered 404 through all 15 starts); WinHTTP then fetches it, the MD5 passes and nothing
// is reported.
TEST_F(InstallDownloadTest, FileInfoFailureFallsBackToWinHttp) {
  const std::string bytes = Payload(200 * 1024, 4);
  server_.Handle("GET", "/main", [bytes](const test::HttpRequest& request) {
    if (!request.has_header("User-Agent")) return test::HttpReply{404, "no\n", "text/plain", {}};
    return test::HttpReply{200, bytes, "application/octet-stream", {}};
  });
  auto install = MakeInstall();
  install->list() = {MakeComponent("main", ComponentType::kMain, bytes, server_.url("/main"))};
  EXPECT_EQ(install->Download(), InstErrorCode::kSuccess);
  EXPECT_TRUE(test::ReadFileBytes(dir_ / L"main.7z") == bytes) << "content differs";
  for (const auto& e : reports_.events("dt_error")) {
    ADD_FAILURE() << "dt_error " << e.params.at("error_code") << " kit " << e.params.at("detail_code_0") << " error "
                  << e.params.at("detail_code_1") << " http " << e.params.at("detail_code_2");
  }
  const auto all = sleeps();
  EXPECT_EQ(std::count(all.begin(), all.end(), 2000ms), 15);
}

// A transfer that receives nothing: three pauses of 1 s with a resume, the fourth stall
// restarts it 2 s later, and the next attempt completes.
TEST_F(InstallDownloadTest, StallIsPausedThreeTimesThenRestarted) {
  const std::string bytes = Payload(128 * 1024, 5);
  server_.ServeBytes("/main", bytes);
  test::HttpFaults stall;
  stall.stall = test::Stall{test::Stall::kUntilReleased, 0};
  server_.SetFaults("/main", stall);
  on_sleep_ = [this](std::chrono::milliseconds d) {
    // Between attempts the kit holds no connection: let the abandoned answers go.
    if (d == 2000ms) {
      server_.ClearFaults("/main");
      server_.ReleaseStalls();
    }
  };
  auto install = MakeInstall();
  install->list() = {MakeComponent("main", ComponentType::kMain, bytes, server_.url("/main"))};
  EXPECT_EQ(install->Download(), InstErrorCode::kSuccess);
  EXPECT_TRUE(test::ReadFileBytes(dir_ / L"main.7z") == bytes) << "content differs";
  // What follows the restart (a slow machine may pause the healthy attempt too) is not asked.
  auto all = sleeps();
  const auto restart = std::find(all.begin(), all.end(), 2000ms);
  ASSERT_NE(restart, all.end());
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(all.begin(), restart + 1),
            (std::vector<std::chrono::milliseconds>{1000ms, 1000ms, 1000ms, 2000ms}));
}

// Stalled through all fifteen starts: a failed download that goes to the WinHTTP fallback,
// not a cancel.
TEST_F(InstallDownloadTest, StallOnTheLastStartFallsBackInsteadOfCancelling) {
  const std::string bytes = Payload(64 * 1024, 6);
  server_.ServeBytes("/main", bytes);
  test::HttpFaults stall;
  stall.stall = test::Stall{test::Stall::kUntilReleased, 0};
  server_.SetFaults("/main", stall);
  auto faster = teemo::TimingSeam().Override(teemo::Timing{1ms, 1ms, 60000ms, 5000ms});
  std::atomic<int> restarts{0};
  on_sleep_ = [&](std::chrono::milliseconds d) {
    // Between attempts the kit holds no connection: let the abandoned answers go.
    if (d != 2000ms) return;
    if (++restarts == 15) server_.ClearFaults("/main");
    server_.ReleaseStalls();
  };
  auto install = MakeInstall();
  install->list() = {MakeComponent("main", ComponentType::kMain, bytes, server_.url("/main"))};
  EXPECT_EQ(install->Download(), InstErrorCode::kSuccess);
  EXPECT_EQ(restarts.load(), 15);
  EXPECT_TRUE(test::ReadFileBytes(dir_ / L"main.7z") == bytes) << "content differs";
  server_.ReleaseStalls();
}

// Stopped by the front end during a transfer: 102 at once, no fallback, no further component.
TEST_F(InstallDownloadTest, StopDuringTransferCancels) {
  server_.ServeBytes("/main", Payload(64 * 1024, 7));
  server_.ServeBytes("/image", Payload(64 * 1024, 8));
  test::HttpFaults stall;
  stall.stall = test::Stall{};
  server_.SetFaults("/main", stall);
  auto install = MakeInstall();
  install->list() = {MakeComponent("main", ComponentType::kMain, Payload(64 * 1024, 7), server_.url("/main")),
                     MakeComponent("image", ComponentType::kImage, Payload(64 * 1024, 8), server_.url("/image"))};
  std::thread stopper([&] {
    ASSERT_TRUE(server_.WaitForStalled(1));
    install->Stop();
  });
  EXPECT_EQ(install->Download(), InstErrorCode::kCancelled);
  stopper.join();
  server_.ReleaseStalls();
  EXPECT_TRUE(server_.requests("/image").empty());
  EXPECT_TRUE(reports_.events("dt_error").empty());
}

// A stop during the 2 s between attempts is neither lost nor kept waiting: the pause (an hour
// long here) ends at the stop, and no further start or fallback follows.
TEST_F(InstallDownloadTest, StopDuringTheRetryPauseWakesItAndCancels) {
  server_.Handle("GET", "/main", [](const test::HttpRequest&) { return test::HttpReply{404, "no\n", "text/plain", {}}; });
  pause_length_ = [](std::chrono::milliseconds d) { return d == 2000ms ? std::chrono::milliseconds(3600s) : 0ms; };
  std::promise<void> pausing;
  on_sleep_ = [&](std::chrono::milliseconds d) {
    if (d == 2000ms && sleeps().size() == 1) pausing.set_value();
  };
  auto install = MakeInstall();
  install->list() = {MakeComponent("main", ComponentType::kMain, Payload(1024, 11), server_.url("/main"))};
  std::thread stopper([&] {
    pausing.get_future().wait();
    install->Stop();
  });
  EXPECT_EQ(install->Download(), InstErrorCode::kCancelled);
  stopper.join();
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{2000ms}));
  for (const auto& request : server_.requests("/main")) EXPECT_NE(request.header("User-Agent"), "corvane_install");
  EXPECT_TRUE(reports_.events("dt_error").empty());
}

// A pause during the 2 s between attempts holds the next start until the user goes on; a stop
// then ends the download without another request.
TEST_F(InstallDownloadTest, PauseDuringTheRetryPauseHoldsTheNextStart) {
  const std::string bytes = Payload(64 * 1024, 12);
  server_.ServeBytes("/main", bytes);
  test::HttpFaults failing;
  failing.statuses = std::vector<int>(50, 500);
  server_.SetFaults("/main", failing);
  auto install = MakeInstall();
  std::promise<size_t> paused;
  on_sleep_ = [&](std::chrono::milliseconds d) {
    if (d != 2000ms || sleeps().size() != 1) return;
    install->Pause();
    server_.ClearFaults("/main");  // a start from here on would succeed
    paused.set_value(server_.requests("/main").size());
  };
  install->list() = {MakeComponent("main", ComponentType::kMain, bytes, server_.url("/main"))};
  size_t requests_when_paused = 0;
  std::thread stopper([&] {
    requests_when_paused = paused.get_future().get();
    install->Stop();
  });
  EXPECT_EQ(install->Download(), InstErrorCode::kCancelled);
  stopper.join();
  EXPECT_EQ(server_.requests("/main").size(), requests_when_paused);
  EXPECT_FALSE(fs::exists(dir_ / L"main.7z"));
}

// The WinHTTP fallback ends when the engine is stopped: its request is closed, nothing is
// kept, and the stop is a cancel, not a failed download.
TEST_F(InstallDownloadTest, StopEndsTheWinHttpFallback) {
  std::mutex mutex;
  std::condition_variable changed;
  bool fallback_arrived = false, released = false;
  server_.Handle("GET", "/main", [&](const test::HttpRequest& request) {
    if (request.header("User-Agent") != "corvane_install") return test::HttpReply{404, "no\n", "text/plain", {}};
    std::unique_lock lock(mutex);
    fallback_arrived = true;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return released; });
    return test::HttpReply{200, Payload(1024, 13), "application/octet-stream", {}};
  });
  auto install = MakeInstall();
  install->list() = {MakeComponent("main", ComponentType::kMain, Payload(1024, 13), server_.url("/main"))};
  std::thread stopper([&] {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return fallback_arrived; });
    }
    install->Stop();
  });
  const InstErrorCode result = install->Download();
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  stopper.join();
  EXPECT_EQ(result, InstErrorCode::kCancelled);
  EXPECT_FALSE(fs::exists(dir_ / L"main.7z"));
  EXPECT_FALSE(fs::exists(dir_ / L"main.7z.part"));
  for (const auto& e : reports_.events("dt_error")) ADD_FAILURE() << "dt_error " << e.params.at("error_code");
}

// While the user holds the download paused no bytes flow, and that is no stall: however long
// the pause, nothing is paused, resumed or restarted behind the user's back. Once running again
// the count starts afresh.
TEST_F(InstallDownloadTest, UserPauseIsNoStall) {
  auto install = MakeInstall();
  std::atomic<double> bonus{0};
  install->Pause();
  int restarts = 0;
  for (int i = 0; i < 200; ++i) restarts += install->SpeedBasedRetryStrategy(0, bonus) ? 1 : 0;
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(sleeps().empty());
  EXPECT_DOUBLE_EQ(bonus.load(), 0.0);
  install->Resume();
  for (int i = 0; i < 30; ++i) restarts += install->SpeedBasedRetryStrategy(0, bonus) ? 1 : 0;
  EXPECT_TRUE(sleeps().empty());
  EXPECT_FALSE(install->SpeedBasedRetryStrategy(0, bonus));
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{1000ms}));
  EXPECT_EQ(restarts, 0);
}

// The stall counters live for the process: three stalls on one component and the first stall
// of the next already restarts. The bonus grows by one every five zero samples.
TEST_F(InstallDownloadTest, StallCountersCarryAcrossComponents) {
  auto install = MakeInstall();
  std::atomic<double> first_bonus{0}, second_bonus{0};
  int restarts = 0;
  for (int stall = 0; stall < 3; ++stall) {
    for (int i = 0; i < 31; ++i) restarts += install->SpeedBasedRetryStrategy(0, first_bonus) ? 1 : 0;
  }
  EXPECT_EQ(restarts, 0);
  EXPECT_DOUBLE_EQ(first_bonus.load(), 18.0);  // 6 per stall of 31 samples
  EXPECT_FALSE(install->SpeedBasedRetryStrategy(100, second_bonus));
  // The first zero after a moving sample does not count yet.
  for (int i = 0; i < 32; ++i) restarts += install->SpeedBasedRetryStrategy(0, second_bonus) ? 1 : 0;
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 1000ms, 1000ms}));
}

// Progress records are spaced by half a second; the first call of the process only starts
// the clock.
TEST_F(InstallDownloadTest, ProgressRecordsAreSpacedAndTheFirstIsSilent) {
  Clock::time_point now{};
  auto clock = install_seams::g_progress_clock.Override([&] { return now; });
  auto install = MakeInstall();
  install->SetTotal(1000);
  install->OnProgress(10, 1000, ComponentType::kMain);
  now += 499ms;
  install->OnProgress(20, 1000, ComponentType::kMain);
  now += 1ms;
  install->OnProgress(30, 1000, ComponentType::kMain);
  std::lock_guard lock(front_end_->mutex);
  ASSERT_EQ(front_end_->statuses.size(), 1u);
  EXPECT_EQ(front_end_->statuses[0].code, InstallPhase::kDownloading);
  EXPECT_DOUBLE_EQ(*front_end_->statuses[0].percent, 30.0);
  EXPECT_EQ(install->phase(), InstallPhase::kDownloading);
}

// A server that stops sending after 100 KiB: the stall handling (not the kit's read time-out)
// ends the silence, and the transfer continues on a new connection from the first missing
// byte, whether that connection comes from the resume after the pause or from a restart.
TEST_F(InstallDownloadTest, StalledTransferContinuesFromItsLastByte) {
  auto one_connection = install_seams::g_hardware_threads.Override([] { return 1u; });
  const std::string bytes = Payload(256 * 1024, 9);
  server_.ServeBytes("/main", bytes);
  test::HttpFaults stall;
  stall.stall = test::Stall{test::Stall::kUntilReleased, 100 * 1024};
  server_.SetFaults("/main", stall);
  on_sleep_ = [this](std::chrono::milliseconds d) {
    // The first stall pause once the server holds its answer: later connections get it all.
    if (d == 1000ms && server_.stalled() >= 1) server_.ClearFaults("/main");
  };
  auto install = MakeInstall();
  install->list() = {MakeComponent("main", ComponentType::kMain, bytes, server_.url("/main"))};
  EXPECT_EQ(install->Download(), InstErrorCode::kSuccess);
  server_.ReleaseStalls();
  EXPECT_TRUE(test::ReadFileBytes(dir_ / L"main.7z") == bytes) << "content differs";
  const auto all = sleeps();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), 1000ms) << "a stall pause came first";
  std::vector<std::string> ranges;
  for (const auto& r : server_.requests("/main")) {
    if (r.method == "GET") ranges.push_back(r.header("Range"));
  }
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_EQ(ranges.front().rfind("bytes=0-", 0), 0u);
  EXPECT_EQ(ranges.back().rfind("bytes=102400-", 0), 0u) << "the last connection continues";
}

}  // namespace

namespace {

// The diagnostic HEAD request made after the kit could not read a file's information follows
// redirects as the kit does: at most five, and from https only to https (on plain http anyone on
// the way could answer in the server's place). It reports libcurl's result and the last status.
TEST(DownloadProbeTest, FollowsRedirectsByTheKitsRules) {
  test::LoopbackServer secure(test::LoopbackServer::Transport::kHttps);  // before the registry's redirect
  test::LoopbackServer plain;
  test::ScopedRegistryRedirect registry;
  ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, web_client::kProductKey, web_client::kCaBundleValue,
                           test::TestCaBundlePath().wstring()));
  // "/hop/<n>" sends the request on through n more redirects on the same server, then to "/end".
  for (test::LoopbackServer* server : {&secure, &plain}) {
    server->Handle("GET", "/end", [](const test::HttpRequest&) { return test::HttpReply{404, "", "text/plain", {}}; });
    for (int n = 0; n <= 6; ++n) {
      const std::string next = n == 0 ? server->url("/end") : server->url("/hop/" + std::to_string(n - 1));
      server->Handle("GET", "/hop/" + std::to_string(n), test::RedirectTo(next));
    }
  }
  secure.Handle("GET", "/to-http", test::RedirectTo(plain.url("/end")));
  plain.Handle("GET", "/to-https", test::RedirectTo(secure.url("/end")));
  struct Case {
    const char* what;
    std::string url;
    CURLcode code;
    long status;
    bool plain_reached;
  };
  const Case cases[] = {
      {"five redirects", secure.url("/hop/4"), CURLE_OK, 404, false},
      {"six redirects", secure.url("/hop/5"), CURLE_TOO_MANY_REDIRECTS, 302, false},
      {"https to http", secure.url("/to-http"), CURLE_UNSUPPORTED_PROTOCOL, 302, false},
      {"HTTPS in capitals to http", "HTTPS" + secure.url("/to-http").substr(5), CURLE_UNSUPPORTED_PROTOCOL, 302, false},
      {"http to http", plain.url("/hop/4"), CURLE_OK, 404, true},
      {"http to https", plain.url("/to-https"), CURLE_OK, 404, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    secure.ClearRequests();
    plain.ClearRequests();
    DtError error;
    ProbeDownloadUrl(c.url, error);
    EXPECT_EQ(error.error_message, c.url);
    EXPECT_EQ(error.error_message_1, std::to_string(static_cast<int>(c.code)));
    EXPECT_EQ(error.error_message_2, std::to_string(c.status));
    EXPECT_EQ(!plain.requests().empty(), c.plain_reached);
    for (const test::HttpRequest& request : secure.requests()) EXPECT_EQ(request.method, "HEAD");
    // Only the start and the five redirects a request may follow reach a server.
    EXPECT_LE(secure.requests().size() + plain.requests().size(), 6u);
  }
}

// The component folder the download stage holds: the product's own is made with the
// administrators-only descriptor (its data folder with the program folders' one) or used as it
// is only when the folder rule trusts it; a download folder the user named is judged as a
// chosen folder, made as the program folders are when missing and keeps its rights when there. Either is held: it cannot be
// renamed (and a link put at its name) while archives are fetched and unpacked.
TEST(ComponentFolderTest, HeldAndNeverTakenOver) {
  test::ScratchDir scratch(L"cf");
  test::ScopedGConfig config;
  const fs::path maker = scratch / L"Program Files" / L"Pelkrow";
  config->install_dir = (maker / L"Corvane").wstring();
  config->data_dir = (maker / L"CorvaneData").wstring();
  const fs::path own = maker / L"CorvaneData" / L"Component";
  const fs::path named = scratch / L"Downloads" / L"archives";
  struct Case {
    const char* what;
    fs::path folder;
    bool exists;
    const wchar_t* owner;
    DWORD expected;
    std::wstring made_with;  // the descriptor it was made with; empty when it was there (used as it is)
    bool users_write = false;  // the administrators' folder, but users may write into it
    bool removable = false;    // on a volume that can be carried away (elevated)
  };
  const Case cases[] = {
      {"own, missing", own, false, test::kAdmins, ERROR_SUCCESS, test::kAdminOnly},
      {"own, the administrators'", own, true, test::kSystem, ERROR_SUCCESS, L""},
      {"own, another user's", own, true, test::kSomeUser, ERROR_INVALID_OWNER, L""},
      {"own, the administrators' but users may write", own, true, test::kAdmins, ERROR_INVALID_ACL, L"", true},
      {"named, missing", named, false, test::kAdmins, ERROR_SUCCESS, test::kProgramFiles},
      {"named, the desktop user's", named, true, test::kDesktopUser, ERROR_SUCCESS, L""},
      {"named, another user's", named, true, test::kSomeUser, ERROR_INVALID_OWNER, L""},
      {"own, on a removable volume", own, true, test::kAdmins, ERROR_MEDIA_INCOMPATIBLE, L"", false, true},
      {"named, on a removable volume", named, true, test::kAdmins, ERROR_SUCCESS, L"", false, true},
  };
  for (const Case& c : cases) {
    base::RemoveTreeNoFollow((scratch / L"Program Files").wstring());
    base::RemoveTreeNoFollow((scratch / L"Downloads").wstring());
    if (c.exists) fs::create_directories(c.folder);
    test::RecordingFolders folders;
    folders.owners[test::Key(c.folder.wstring())] = c.owner;
    if (c.removable) folders.removable_volumes.insert(test::Key(base::FolderLevels(c.folder.wstring()).front()));
    if (c.users_write) {
      folders.entries[test::Key(c.folder.wstring())] =
          std::vector<base::AccessEntry>{{test::kAdmins, FILE_ALL_ACCESS, false}, {test::kUsers, 0x1301bf, false}};
    }
    config->component_dir = c.folder.wstring();
    base::HeldFolderChain held;
    EXPECT_EQ(HoldComponentFolder(config.get(), &held), c.expected) << c.what;
    EXPECT_EQ(folders.MadeWith(c.folder.wstring()), c.made_with) << c.what;
    if (c.expected != ERROR_SUCCESS) {
      EXPECT_FALSE(held.held()) << c.what;
      continue;
    }
    if (!c.exists && c.folder == own) {
      EXPECT_EQ(folders.MadeWith(config->data_dir), test::kProgramFiles) << c.what;
    }
    ASSERT_TRUE(held.held()) << c.what;
    EXPECT_FALSE(::MoveFileExW(c.folder.c_str(), (c.folder.wstring() + L"-old").c_str(), 0)) << c.what;
    held.Release();
    EXPECT_TRUE(::MoveFileExW(c.folder.c_str(), (c.folder.wstring() + L"-old").c_str(), 0)) << c.what;
  }
}

// A download folder the user named is judged, made and held as one chain from its drive's root:
// nothing of it is made by path, and a level swapped for another folder (a junction, on Windows)
// right after its judgement cannot become the held folder or receive the levels made below it.
// The swap is tried while the level's owner is read for its judgement; the held chain keeps it
// from being renamed at all, and whatever the system allows, what is held lies in the judged level.
TEST(ComponentFolderTest, NamedFolderHeldFromItsJudgement) {
  test::ScratchDir scratch(L"cfswap");
  test::ScopedGConfig config;
  const fs::path maker = scratch / L"Program Files" / L"Pelkrow";
  config->install_dir = (maker / L"Corvane").wstring();
  config->data_dir = (maker / L"CorvaneData").wstring();
  const fs::path users = scratch / L"Users";  // a level the user's programs may change
  const fs::path named = users / L"Downloads" / L"archives";
  fs::create_directories(users);
  test::WriteFileBytes(users / L"judged.txt", "the judged level");
  config->component_dir = named.wstring();
  test::RecordingFolders folders;
  std::vector<std::wstring> made_by_path;
  base::FolderSecurityOps ops = base::g_folder_security.Get();
  const auto recorded_create = ops.create;
  ops.create = [&](const std::wstring& path, PSECURITY_DESCRIPTOR descriptor, base::ScopedHandle* held) {
    made_by_path.push_back(path);
    return recorded_create(path, descriptor, held);
  };
  const auto recorded_owner = ops.owner;
  const fs::path moved = scratch / L"Users-judged";
  bool swapped = false, tried = false;
  ops.owner = [&](const std::wstring& path, HANDLE folder, std::wstring* owner) {
    const DWORD error = recorded_owner(path, folder, owner);
    if (!tried && test::Key(path) == test::Key(users.wstring())) {
      tried = true;
      swapped = ::MoveFileExW(users.c_str(), moved.c_str(), 0) != 0;
      if (swapped) fs::create_directories(users);  // another folder at the judged name
    }
    return error;
  };
  auto swapping = base::g_folder_security.Override(ops);
  base::HeldFolderChain held;
  ASSERT_EQ(HoldComponentFolder(config.get(), &held), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(tried);
  EXPECT_TRUE(made_by_path.empty()) << WideToUtf8(made_by_path.front());
  EXPECT_EQ(folders.MadeWith(named.wstring()), test::kProgramFiles);
  // Written through the held folder: it lands in the judged level, wherever that now is.
  ASSERT_EQ(held.WriteNewFile(L"probe.bin", "x"), static_cast<DWORD>(ERROR_SUCCESS));
  const fs::path judged = swapped ? moved : users;
  EXPECT_EQ(test::ReadFileBytes(judged / L"judged.txt"), "the judged level");
  EXPECT_EQ(test::ReadFileBytes(judged / L"Downloads" / L"archives" / L"probe.bin"), "x") << "swapped: " << swapped;
  if (swapped) {
    EXPECT_TRUE(fs::is_empty(users)) << "nothing made in the folder put at the judged name";
  }
}

}  // namespace

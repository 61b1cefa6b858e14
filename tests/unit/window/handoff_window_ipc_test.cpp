// The completion hand-off end to end inside one process: an engine that completes, the window's
// completion step with the real hand-off, and the peer program playing the running store.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

#include "base/system_helpers.h"
#include "ipc_test_support.h"
#include "scratch.h"
#include "tool/launch_market.h"
#include "tool/store_product.h"
#include "window_test_support.h"
#include "wrapper/skin_setup.h"

namespace {

using namespace window_test;
using namespace DuiLib;
namespace ui = DuiLib::ui_test;
using nlohmann::json;

// Builds the installer's path from the test program's own folder and CORVANE_INSTALLER_REL, with
// the path buffer capped at MAX_PATH.
std::filesystem::path Installer() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path() / CORVANE_INSTALLER_REL;
}

// An engine whose run completes at once.
class CompletingEngine : public InstallImpl {
 public:
  // The base gets an empty weak_ptr, so the engine reports only through the window reference it
  // keeps; the window owns the engine after SetEngine, so that reference lives as long as the
  // engine does.
  explicit CompletingEngine(IInstallNotify& window) : InstallImpl(std::weak_ptr<IInstallNotify>()), window_(window) {}
  // Reports kComplete to the window from the install thread and returns at once, which sends the
  // window straight into its completion hand-off.
  InstErrorCode Main() override {
    InstallStatus status;
    status.code = InstallPhase::kComplete;
    window_.OnInstallStatus(status);
    return InstErrorCode::kSuccess;
  }
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}

 private:
  IInstallNotify& window_;
};

// Purpose: a completed install hands the app to the running store over IPC, and the run ends when the store goes.
TEST(HandoffWindowIpcTest, CompletedInstallHandsOverToTheStore) {
  // The installer is loaded only as a data and resource image, for its skin; the window's icon
  // comes from the test program.
  HMODULE module = ::LoadLibraryExW(Installer().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  ASSERT_TRUE(SetUpWindowSkin(module));
  CPaintManagerUI::SetInstance(::GetModuleHandleW(nullptr));

  ScopedConfig config;
  config.config.config.display_name = "";
  config.config.config.app_id = "com.demo.app";
  // kFlagShowAppInstall without kFlagCheckEnvironment makes the hand-off pass show_env_check
  // false, which the URL check below expects.
  config.config.flags = kFlagShowAppInstall;
  Recorder recorder;
  recorder.store_running = true;
  WindowServices services = recorder.Services();
  // The real launch call, not the recorder, so the install request travels over IPC to the peer.
  services.launch_market_install_app = [](bool show_env_check) {
    return LaunchMarketInstallAppOrLaunchApp(show_env_check);
  };
  services.create_links = [&recorder] { recorder.Add("links"); };
  auto scoped_services = g_window_services.Override(services);
  test::ScratchDir dir(L"handoffwin");
  store_product::Locations where;
  where.store_dir = [&dir] { return (dir / L"no_store").wstring(); };
  where.store_running = [] { return true; };
  auto scoped_where = store_product::g_locations.Override(where);

  const auto record = dir / L"store.jsonl";
  const std::string tag = ipc_test::UniqueName("winstore");
  ipc_test::NamedEvent ready(tag + "_ready");
  // The peer registers as the AppStore endpoint in the global namespace, writes each packet it
  // receives to the record file, signals ready and exits after one packet.
  ipc_test::Peer peer({"endpoint", "as:AppStore", "ns:global", "record:" + WideToUtf8(record.wstring()), "start",
                       "signal:" + ready.name(), "wait-packets:1"});
  ASSERT_TRUE(ready.WaitFor());

  auto window = std::make_unique<InstallWindow>();
  window->SetEngine(std::make_unique<CompletingEngine>(*window));
  ASSERT_TRUE(window->CreateMainWindow());
  ASSERT_EQ(window->StartInstallThread(), InstallThreadStart::kStarted);
  // peer.Wait returning 0 shows that the one packet arrived.
  ASSERT_TRUE(PumpUntil([&] { return window->store_watch_running(); }));
  ASSERT_EQ(peer.Wait(), 0) << peer.output();

  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // Each record line is JSON holding the received packet under "packet".
  const json packet = json::parse(line)["packet"];
  EXPECT_EQ(packet["msg_id"], 10003);
  const std::string url = packet["data"]["content"];
  EXPECT_EQ(url.rfind("corvane://app/installAndNoticeDownloader?cvn_downloader_channel_id=2000&pkgname=com.demo.app&", 0),
            0u)
      << url;
  EXPECT_NE(url.find("&extra_info=%7B%22show_env_check%22%3Afalse%2C%22source%22%3A%22installer%22%7D&"),
            std::string::npos)
      << url;
  EXPECT_FALSE(window->exiting);

  // With the recorder's store flag cleared, the store watch sees the store gone and ends the run.
  recorder.store_running = false;
  PumpUntil([&] { return window->exiting.load(); });
  EXPECT_TRUE(RunEnded(*window));
  EXPECT_EQ(config.config.exit_code, 0);
  // The window goes before the skin resources are reset and the installer module is freed.
  window.reset();
  ui::PumpUntilIdle();
  CPaintManagerUI::ResetResources();
  ::FreeLibrary(module);
}

}  // namespace

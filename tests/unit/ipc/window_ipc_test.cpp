// Message 50004 from a peer process reaches the real window through the endpoint: a hidden
// window takes the new app and hand-off URL, a refused value changes nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "ipc/ipc_context.h"
#include "ipc_test_support.h"
#include "window/window_test_support.h"
#include "wrapper/skin_setup.h"

namespace {

using ipc::ClientType;
using ipc_test::Peer;
using namespace window_test;
namespace ui = DuiLib::ui_test;

std::filesystem::path Installer() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path() / CORVANE_INSTALLER_REL;
}

// Purpose: a peer's 50004 changes the app id and URL of a hidden window; an app id or URL of the wrong form is dropped.
TEST(WindowIpcTest, ParamsMessageFromAPeer) {
  HMODULE module = ::LoadLibraryExW(Installer().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  ASSERT_TRUE(SetUpWindowSkin(module));
  DuiLib::CPaintManagerUI::SetInstance(::GetModuleHandleW(nullptr));
  ScopedConfig config;
  Recorder recorder;
  auto services = recorder.Services();
  services.init_ipc = [](IInstallNotify& notify) { notify.InitIpc(); };
  auto scoped = g_window_services.Override(services);
  {
    InstallWindow window;
    ASSERT_TRUE(window.CreateMainWindow());
    window.ShowStartUI();
    ipc::IpcContext::Instance().Init(ClientType::kInstallerDownloader);
    Peer peer({"endpoint", "as:AppStore", "ns:global", "start",
               R"(packet:InstallerDownloader:50004:global:0:{"app_id":"..","pseudo_protocol":"corvane://app/a"})",
               R"(packet:InstallerDownloader:50004:global:0:{"app_id":"com.b","pseudo_protocol":"https://x/"})",
               R"(packet:InstallerDownloader:50004:global:0:{"app_id":"com.g","pseudo_protocol":"corvane://app/x","show":false})"});
    ASSERT_EQ(peer.Wait(), 0) << peer.output();
    ASSERT_TRUE(ipc::IpcContext::Instance().WaitHandlersIdle(std::chrono::seconds(30)));
    for (int i = 0; i < 2000 && config.config.config.app_id != "com.g"; ++i) {
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      ui::PumpUntilIdle();
    }
    EXPECT_EQ(config.config.config.app_id, "com.g");
    EXPECT_EQ(config.config.config.client_pseudo_protocol, "corvane://app/x");
    EXPECT_TRUE(recorder.WaitFor("detail:com.g"));
    EXPECT_EQ(recorder.Count("detail:.."), 0u);
    EXPECT_EQ(recorder.Count("detail:com.b"), 0u);
    ipc::IpcContext::Instance().Uninit(false);
  }
  ui::PumpUntilIdle();
  DuiLib::CPaintManagerUI::ResetResources();
  ::FreeLibrary(module);
}

}  // namespace

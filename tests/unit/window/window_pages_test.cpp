// The installer window's pages: start page and cards, main button and agreement, custom page
// and disk space, install button, carousel, app detail and parameter changes.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <cerrno>
#include <functional>
#include <optional>
#include <mutex>
#include <system_error>
#include <thread>

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/command_line.h"
#include "base/desktop_start.h"
#include "base/guid.h"
#include "base/held_chain.h"
#include "base/no_follow_tree.h"
#include "base/process.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "base/user_rights.h"
#include "png_image.h"
#include "data/gateway_hosts.h"
#include "loopback_server.h"
#include "portable/sqlite/config_table.h"
#include "portable/sqlite/core/sqlite_database.h"
#include "product/multi_inst.h"
#include "recording_folders.h"
#include "registry_redirect.h"
#include "tool/app_info_fetcher.h"
#include "tool/launch_market.h"
#include "global_config.h"
#include "report_capture.h"
#include "scratch.h"
#include "window_test_support.h"
#include "box_test_support.h"
#include "wrapper/carousel.h"
#include "wrapper/disk_space.h"
#include "wrapper/folder_chooser.h"
#include "wrapper/path_guard.h"
#include "wrapper/skin_setup.h"
#include "shell_start_recorder.h"

namespace {

using namespace window_test;
using namespace DuiLib;
namespace ui = DuiLib::ui_test;
namespace fs = std::filesystem;

std::filesystem::path Installer() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path() / CORVANE_INSTALLER_REL;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A small valid PNG: the skin's own first carousel picture.
std::string SkinPicture(const char* name) {
  auto bytes = CPaintManagerUI::LoadResource(Utf8ToWide(name), DuiLib::kMaxPictureFileSize);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// An app detail as the gateway gives it: name, game type and the logo's address.
AppDetail DetailOf(const std::string& app_id, const std::string& name, int32_t game_type, const std::string& icon) {
  AppDetail detail;
  detail.pkg_name = app_id;
  detail.app_name = name;
  detail.game_type = game_type;
  detail.downloader_icon = icon;
  return detail;
}

// A loopback gateway for the app-detail requests, with the stores in `dir`; the built-in hosts
// come back after.
struct DetailGateway {
  explicit DetailGateway(const fs::path& dir)
      : db_folder(DatabaseFolderSeam().Override([dir] { return (dir / L"db").wstring(); })),
        logs_folder(DatabaseLogsPlaceSeam().Override([dir] { return DatabaseLogsPlace{dir.wstring(), L"logs"}; })) {
    MultiInst::GetInstance().Init(L"Corvane");
    std::string origin = server.url("/");
    origin.pop_back();
    data::SetGatewayHosts({origin, origin, "https://unused.invalid"});
    data::SetApiDebugModeProvider([] { return false; });
  }
  ~DetailGateway() {
    data::SetGatewayHosts(built_in);
    data::SetApiDebugModeProvider(nullptr);
  }
  test::ScopedRegistryRedirect registry;
  base::Seam<std::function<std::wstring()>>::ScopedOverride db_folder;
  base::Seam<std::function<DatabaseLogsPlace()>>::ScopedOverride logs_folder;
  test::LoopbackServer server;
  const data::GatewayHosts built_in = data::CurrentGatewayHosts();
};

class WindowPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryExW(Installer().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr);
    ASSERT_TRUE(SetUpWindowSkin(module_));
    CPaintManagerUI::SetInstance(::GetModuleHandleW(nullptr));
    config_.config.config.display_name = "";
    config_.config.disk_space_required = 0;
    config_.config.install_dir = (dir_.path() / L"Corvane").wstring();
    config_.config.disk_sources.request_app_info = [this](const std::string&) {
      ++gateway_calls_;
      return space_reply_.empty() ? std::optional<std::string>() : std::optional<std::string>(space_reply_);
    };
    config_.config.disk_sources.list_fixed_drives = [this](uint64_t) {
      ++drive_listings_;
      return drives_;
    };
    recorder_.temp_dir = (dir_.path() / L"temp").wstring();
    recorder_.res_dir = (dir_.path() / L"installer_res").wstring();
    fs::create_directories(recorder_.temp_dir);
    Reapply();
  }
  void TearDown() override {
    window_.reset();
    ui::PumpUntilIdle();
    CPaintManagerUI::ResetResources();
    if (module_) ::FreeLibrary(module_);
  }
  // Services changed after SetUp take effect for the next window.
  void Reapply() {
    services_.reset();
    services_.emplace(g_window_services.Override(recorder_.Services()));
  }
  InstallWindow& Open(bool with_engine = false, bool start = true) {
    window_.reset();
    window_ = std::make_unique<InstallWindow>();
    if (with_engine) {
      auto engine = std::make_unique<FakeEngine>(recorder_, 1);
      engine_ = engine.get();
      window_->SetEngine(std::move(engine));
    }
    EXPECT_TRUE(window_->CreateMainWindow());
    ui::PumpUntilIdle();
    if (start) window_->ShowStartUI();
    ui::PumpUntilIdle();
    return *window_;
  }
  CControlUI* Find(const wchar_t* name) { return ui::Find(*window_, name); }
  // Where the window fetches an app's logo to.
  fs::path Logo(const char* app_id) const {
    EXPECT_FALSE(window_->logo_folder().empty());
    return fs::path(window_->logo_folder()) / (std::string(app_id) + ".png");
  }
  SIZE ClientSize() {
    RECT rc{};
    ::GetClientRect(window_->GetHWND(), &rc);
    return {rc.right - rc.left, rc.bottom - rc.top};
  }

  // Every control of the agreement row that shows lies whole inside the client area and inside
  // the start card (which clips it), and a click sent to the window at the checkbox ticks it.
  void ExpectAgreementRowUsable(int height) {
    ui::Render(*window_);  // lays the tree out for the window's present size, as a paint would
    RECT client{};
    ::GetClientRect(window_->GetHWND(), &client);
    const RECT card = Find(L"install_start_card")->GetPos();
    auto inside = [](const RECT& inner, const RECT& outer) {
      return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
             inner.bottom <= outer.bottom && inner.right > inner.left && inner.bottom > inner.top;
    };
    for (const wchar_t* name : {L"authorize_option", L"agreement_label", L"policy_label", L"expand_label", L"expand_btn"}) {
      CControlUI* control = Find(name);
      ASSERT_NE(control, nullptr);
      if (!control->IsVisible()) continue;
      const RECT r = control->GetPos();
      EXPECT_TRUE(inside(r, client) && inside(r, card))
          << Narrow(name) << " at height " << height << ": " << r.left << "," << r.top << "-" << r.right << ","
          << r.bottom << " card bottom " << card.bottom << " client bottom " << client.bottom;
    }
    auto* option = static_cast<COptionUI*>(Find(L"authorize_option"));
    const bool before = option->IsSelected();
    ui::PostClickAt(window_->GetHWND(), ui::Centre(*option));
    EXPECT_NE(option->IsSelected(), before) << "the checkbox took no click at height " << height;
    ui::PostClickAt(window_->GetHWND(), ui::Centre(*option));
    EXPECT_EQ(option->IsSelected(), before);
  }

  test::ScratchDir dir_{L"pages"};
  ScopedConfig config_;
  Recorder recorder_;
  std::optional<base::Seam<WindowServices>::ScopedOverride> services_;
  HMODULE module_ = nullptr;
  std::unique_ptr<InstallWindow> window_;
  FakeEngine* engine_ = nullptr;
  std::vector<DiskInfo> drives_;
  int gateway_calls_ = 0;
  int drive_listings_ = 0;
  std::string space_reply_;  // the gateway's app-info reply; empty: the request fails
};

// Purpose: the logo block follows the target app, the brand line the processor, the store hides the expand toggle.
TEST_F(WindowPagesTest, StartPageLogoBlockBrandAndExpand) {
  Open();
  EXPECT_TRUE(Find(L"main_logo_card")->IsVisible());
  EXPECT_FALSE(Find(L"app_logo_card")->IsVisible());
  EXPECT_TRUE(Find(L"expand_btn")->IsVisible());
  EXPECT_EQ(Find(L"installing_brand_hint")->GetText(),
            L"Pelkrow移动应用引擎｜Powered by Intel® Bridge Technology and Celadon");
  EXPECT_EQ(recorder_.Count("imp:install_start_card:0"), 1u);
  EXPECT_GT(window_->start_page_time_ns(), 0);
  EXPECT_EQ(window_->current_card(), "install_start_card");

  config_.config.config.app_id = "com.demo.game";
  config_.config.config.display_name = "Demo";
  recorder_.cvn_installed = true;
  recorder_.architecture = 12;
  Reapply();
  Open();
  EXPECT_FALSE(Find(L"main_logo_card")->IsVisible());
  EXPECT_TRUE(Find(L"app_logo_card")->IsVisible());
  EXPECT_EQ(Find(L"app_install_name_label")->GetText(), L"Demo");
  EXPECT_EQ(Find(L"app_install_tips_label")->GetText(), L"安装PelkrowPavoro，在电脑端使用Demo");
  EXPECT_FALSE(Find(L"expand_btn")->IsVisible());
  EXPECT_FALSE(Find(L"expand_label")->IsVisible());
  EXPECT_EQ(Find(L"installing_brand_hint")->GetText(), L"Pelkrow移动应用引擎｜Powered by Snapdragon X Series");
}

// Purpose: auto-install and a continue-install task skip the start page; the exposures carry the auto flag.
TEST_F(WindowPagesTest, StartPageSkippedStraightToInstalling) {
  for (int variant : {0, 1}) {
    config_.config.config.install_mode = variant == 0 ? 1 : 0;
    config_.config.continue_install_count = variant == 1 ? 1 : 0;
    recorder_.events.clear();
    Open(true);
    EXPECT_EQ(window_->current_card(), "installing_card");
    EXPECT_TRUE(Find(L"installing_card")->IsVisible());
    EXPECT_FALSE(Find(L"install_start_card")->IsVisible());
    const std::string flag = variant == 0 ? "1" : "0";
    EXPECT_EQ(recorder_.Count("imp:install_start_card:" + flag), 1u);
    EXPECT_EQ(recorder_.Count("imp_end:install_start_card:" + flag), 1u);
    EXPECT_EQ(recorder_.Count("imp:installing_card:0"), 1u);
    // Before the engine's first status (the component list can take half a minute) the card
    // already says what happens.
    EXPECT_EQ(Find(L"installing_precent_label")->GetText(), L"正在准备所需环境");
    window_.reset();
  }
}

// Purpose: the custom page's three heights, its background and toggle pictures, and the way back restoring 480.
// At every height the agreement row lies whole inside the window and its card, and takes a click.
TEST_F(WindowPagesTest, CustomPageHeightsAndWayBack) {
  struct Case {
    int64_t need;
    uint32_t flags;
    bool repair;
    int height;
  } cases[] = {
      {1 << 30, 0, false, 596}, {0, 0, false, 580}, {0, kFlagTargetIsEngine, false, 564},
      {1 << 30, kFlagTargetIsEngine, false, 580}, {1 << 30, 0, true, 544}, {0, 0, true, 528},
      {0, kFlagTargetIsEngine, true, 512},
  };
  for (const auto& c : cases) {
    config_.config.disk_space_required = c.need;
    config_.config.flags = c.flags;
    recorder_.cvn_installed = c.repair;
    Reapply();
    Open();
    // With the store present the start page has no toggle; the switch itself is the same.
    if (c.repair) {
      window_->SwitchCard("custom_install_card");
    } else {
      ASSERT_TRUE(ui::Click(*window_, L"expand_btn")) << c.height;
    }
    EXPECT_EQ(ClientSize().cy, c.height);
    EXPECT_EQ(ClientSize().cx, 664);
    EXPECT_EQ(Find(L"main_card")->GetBkImage(), L"img/bkg_custom_install.png");
    EXPECT_EQ(static_cast<CButtonUI*>(Find(L"expand_btn"))->GetNormalImage(), L"img/expand_up_btn_normal.png");
    EXPECT_EQ(static_cast<CButtonUI*>(Find(L"expand_btn"))->GetHotImage(), L"img/expand_up_btn_hover.png");
    EXPECT_TRUE(Find(L"custom_install_card")->IsVisible());
    EXPECT_EQ(Find(L"options_panel")->IsVisible(), (c.flags & kFlagTargetIsEngine) == 0);
    EXPECT_EQ(Find(L"browse_layout")->IsVisible(), !c.repair);
    EXPECT_EQ(recorder_.Count("imp:custom_install_card:0"), 1u);
    ExpectAgreementRowUsable(c.height);
    window_->SwitchCard("install_start_card");
    EXPECT_EQ(ClientSize().cy, 480);
    EXPECT_EQ(Find(L"main_card")->GetBkImage(), L"img/bkg_main.png");
    EXPECT_EQ(static_cast<CButtonUI*>(Find(L"expand_btn"))->GetNormalImage(), L"img/expand_down_btn_normal.png");
    EXPECT_FALSE(Find(L"custom_install_card")->IsVisible());
    EXPECT_EQ(recorder_.Count("imp_end:custom_install_card:0"), 1u);
    recorder_.events.clear();
    window_.reset();
  }
  // From the custom card the install restores the start card's size and background first.
  config_.config.disk_space_required = 0;
  config_.config.flags = 0;
  recorder_.cvn_installed = false;
  Reapply();
  Open(true);
  ASSERT_TRUE(ui::Click(*window_, L"expand_btn"));
  window_->StartInstall();
  EXPECT_EQ(ClientSize().cy, 480);
  EXPECT_EQ(Find(L"main_card")->GetBkImage(), L"img/bkg_main.png");
  EXPECT_EQ(recorder_.Count("imp_end:custom_install_card:0"), 1u);
  EXPECT_EQ(recorder_.Count("imp_end:install_start_card:0"), 1u);
  EXPECT_EQ(recorder_.Count("imp:installing_card:0"), 1u);
}

// Purpose: the agreement click sets the flag, reports and enables; the special apps also need space; other cards are left alone.
TEST_F(WindowPagesTest, MainButtonRule) {
  Open();
  auto* install = static_cast<CButtonUI*>(Find(L"install_btn"));
  EXPECT_FALSE(install->IsEnabled());
  ASSERT_TRUE(ui::Click(*window_, L"authorize_option"));
  EXPECT_TRUE(install->IsEnabled());
  EXPECT_TRUE(config_.config.authorize_option_on);
  EXPECT_EQ(recorder_.click_params["install_start_card:authorize_option"].at("setup"), "enable");
  ASSERT_TRUE(ui::Click(*window_, L"authorize_option"));
  EXPECT_FALSE(install->IsEnabled());
  EXPECT_FALSE(config_.config.authorize_option_on);
  EXPECT_EQ(recorder_.click_params["install_start_card:authorize_option"].at("setup"), "disable");
  EXPECT_EQ(install->GetTextColor(), 0xFFFFFFFFu);
  EXPECT_EQ(install->GetDisabledTextColor(), 0xFFA9A9A9u);
  // Not a target app: the three defaults, the normal picture also when hot.
  EXPECT_EQ(install->GetNormalImage(), L"img/main_btn_normal.png");
  EXPECT_EQ(install->GetHotImage(), L"img/main_btn_normal.png");
  EXPECT_EQ(install->GetPushedImage(), L"img/main_btn_normal.png");
  EXPECT_EQ(install->GetDisabledImage(), L"img/main_btn_disable.png");
  window_->SwitchCard("installing_card");
  window_->RefreshMainButton(true);
  EXPECT_FALSE(install->IsEnabled());

  // A special app on a drive short of space: disabled with the agreement, enabled once a
  // folder on a drive with room is chosen.
  config_.config.config.app_id = "com.pelkrow.skyreach";
  config_.config.config.auto_authorize = 1;
  config_.config.disk_space_required = 1000;
  const std::wstring roomy = (dir_.path() / L"Roomy").wstring();
  fs::create_directories(roomy);  // the dialog hands back folders that exist
  drives_ = {DiskInfo{L"Q:/", 5000, 10}};
  config_.config.disk_list = drives_;
  config_.config.install_dir = L"Q:\\Corvane";
  Open();
  install = static_cast<CButtonUI*>(Find(L"install_btn"));
  EXPECT_FALSE(window_->enough_space());
  EXPECT_FALSE(install->IsEnabled());
  EXPECT_EQ(install->GetTextPadding().left, 25);
  drives_.push_back(DiskInfo{std::wstring(1, roomy[0]) + L":/", 1 << 20, 1 << 20});
  recorder_.picked_folder = roomy;
  // The refresh after the choice asks the gateway for the need, which it now gives.
  space_reply_ = R"({"apps":[{"ext_info":"{\"disk_space_required\":1000}"}]})";
  Reapply();
  window_.reset();
  config_.config.disk_list = {DiskInfo{L"Q:/", 5000, 10}};
  Open();
  ASSERT_TRUE(ui::Click(*window_, L"expand_btn"));
  ASSERT_TRUE(ui::Click(*window_, L"browse_btn"));
  EXPECT_TRUE(window_->enough_space());
  EXPECT_TRUE(static_cast<CButtonUI*>(Find(L"install_btn"))->IsEnabled());
}

// Purpose: the button's pictures come from an outer resource folder, then the skin's app pictures, then the defaults.
TEST_F(WindowPagesTest, MainButtonPictureLookup) {
  // Outer pictures are for a window without rights (OuterPicturesAreNotUsedWhenElevated).
  auto user = base::UserRightsSeams::Elevated().Override([] { return false; });
  config_.config.config.app_id = "com.demo.game";
  config_.config.config.auto_authorize = 1;
  // Target app, no outer resources: the skin holds the app pictures.
  Open();
  auto* install = static_cast<CButtonUI*>(Find(L"install_btn"));
  EXPECT_EQ(install->GetNormalImage(), L"img/main_app_btn_normal.png");
  EXPECT_EQ(install->GetHotImage(), L"img/main_app_btn_hover.png");
  EXPECT_EQ(install->GetDisabledImage(), L"img/main_app_btn_disable.png");
  // Outer resources win when the file is there; a missing one falls through to the skin.
  config_.config.use_outer_resource = true;
  const fs::path outer = fs::path(recorder_.res_dir) / L"com.demo.game" / L"img";
  fs::create_directories(outer);
  std::ofstream(outer / L"main_app_btn_normal.png", std::ios::binary) << SkinPicture("img/main_btn_hover.png");
  Open();
  install = static_cast<CButtonUI*>(Find(L"install_btn"));
  EXPECT_EQ(fs::path(install->GetNormalImage()), outer / L"main_app_btn_normal.png");
  EXPECT_EQ(install->GetHotImage(), L"img/main_app_btn_hover.png");
  // An SDK source uses the defaults.
  config_.config.use_outer_resource = false;
  config_.config.config.source_trace = "PccvnSdk";
  Open();
  EXPECT_EQ(static_cast<CButtonUI*>(Find(L"install_btn"))->GetNormalImage(), L"img/main_btn_normal.png");
}

// Purpose: the agreement and privacy links report the one element and open their pages through the opener.
TEST_F(WindowPagesTest, AgreementAndPrivacyLinks) {
  Open();
  ASSERT_TRUE(ui::Click(*window_, L"agreement_label"));
  ASSERT_TRUE(ui::Click(*window_, L"policy_label"));
  EXPECT_EQ(recorder_.Count("click:install_start_card:terms_label"), 2u);
  std::vector<std::string> opened;
  for (const auto& e : recorder_.events)
    if (e.rfind("open:", 0) == 0) opened.push_back(e.substr(5));
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].rfind("https://", 0), 0u);
  EXPECT_EQ(opened[1].rfind("https://", 0), 0u);
  EXPECT_NE(opened[0], opened[1]);
}

// Purpose: sizes in the page's units and the parent folder rule of the data folder.
TEST(WindowPagesText, ByteSizesAndDataFolder) {
  EXPECT_EQ(FormatByteSize(0), L"0.00 B");
  EXPECT_EQ(FormatByteSize(1023), L"1023.00 B");
  EXPECT_EQ(FormatByteSize(1024), L"1.00 KB");
  EXPECT_EQ(FormatByteSize(5ull << 30), L"5.00 GB");
  EXPECT_EQ(FormatByteSize(3ull << 40), L"3.00 TB");
  EXPECT_EQ(FormatByteSize(1536ull << 20), L"1.50 GB");
  EXPECT_EQ(DataFolderOf(L"E:\\Corvane"), L"E:\\CorvaneData");
  EXPECT_EQ(DataFolderOf(L"D:\\Apps\\Corvane"), L"D:\\Apps\\CorvaneData");
  EXPECT_EQ(DataFolderOf(L"D:\\Apps\\Corvane\\\\"), L"D:\\Apps\\CorvaneData");
  EXPECT_EQ(DataFolderOf(L"D:/Apps/Corvane"), L"D:/Apps\\CorvaneData");
}

// Purpose: built paths stay under their base; app ids and chosen folders of the wrong form are refused.
TEST(WindowPagesText, PathGuards) {
  EXPECT_EQ(JoinUnder(L"C:\\t", L"a\\b.png"), std::optional<std::wstring>(L"C:\\t\\a\\b.png"));
  for (const wchar_t* bad : {L"..\\x", L"a\\..\\..\\x", L"C:\\x", L"\\x", L"", L".", L"a\\.."})
    EXPECT_FALSE(JoinUnder(L"C:\\t", bad)) << Narrow(bad);
  for (const char* ok : {"com.demo.game", "a-b_c.1"}) EXPECT_TRUE(IsPlainAppId(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a b", "é", "a:b"}) EXPECT_FALSE(IsPlainAppId(bad)) << bad;
  EXPECT_FALSE(IsPlainAppId(std::string(257, 'a')));
  EXPECT_TRUE(IsDriveFolder(L"d:\\x"));
  for (const wchar_t* bad : {L"\\\\srv\\share", L"\\\\?\\C:\\x", L"C:x", L"C:", L"1:\\x"})
    EXPECT_FALSE(IsDriveFolder(bad)) << Narrow(bad);
  EXPECT_EQ(CarouselFolder(L"C:\\t", 7, ""), L"C:\\t\\7_Corvane");
  EXPECT_EQ(CarouselFolder(L"C:\\t", 7, "com.g"), L"C:\\t\\7_com.g");
  EXPECT_EQ(CarouselFolder(L"C:\\t", 7, ".."), L"");
  EXPECT_EQ(CarouselFolder(L"C:\\t", 7, "..\\..\\x"), L"");
}

// Purpose: a chosen folder gets "Corvane" appended; FAT drives and paths without a drive letter get the box (naming
// the drive only where there is one) and change nothing; a folder the dialog hands back that does not exist is refused with the box and nothing is made.
TEST_F(WindowPagesTest, FolderChoice) {
  const std::wstring apps = (dir_.path() / L"Apps").wstring();
  const std::wstring missing = (dir_.path() / L"New" / L"Apps").wstring();
  fs::create_directories(apps);
  const wchar_t letter = static_cast<wchar_t>(::towupper(apps[0]));
  const std::wstring fat_box = L"该目录所在的" + std::wstring(1, letter) +
                               L"盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）";
  // A path on no lettered drive names no drive.
  const std::wstring no_drive_box =
      L"该目录不在本地硬盘分区上，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）";
  struct Case {
    std::wstring picked;
    bool ntfs;
    std::wstring expected;  // empty: refused with the box
    const char* card = "removeable_tip_card";
    std::wstring box = L"";
  } cases[] = {
      {apps, true, apps + L"\\Corvane"},
      {apps, false, L"", "removeable_tip_card", fat_box},
      {L"\\\\server\\share\\x", true, L"", "removeable_tip_card", no_drive_box},
      {L"\\\\?\\" + apps, true, L"", "removeable_tip_card", no_drive_box},
      {L"\\\\?\\unix\\tmp", true, L"", "removeable_tip_card", no_drive_box},
      {missing, true, L"", "folder_refused_tip_card", L"该目录不存在，无法安装到这里，请选择其他目录"},
      {L"", true, L"-"},  // cancelled: nothing at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.picked));
    recorder_.picked_folder = c.picked;
    recorder_.ntfs = {{letter, c.ntfs}};
    recorder_.boxes.clear();
    recorder_.events.clear();
    Reapply();
    Open();
    ASSERT_TRUE(ui::Click(*window_, L"expand_btn"));
    const std::wstring before = Find(L"install_path_edit")->GetText();
    ASSERT_TRUE(ui::Click(*window_, L"browse_btn"));
    EXPECT_EQ(recorder_.Count("click:custom_install_card:browse_btn"), 1u);
    if (c.expected.empty()) {
      ASSERT_EQ(recorder_.boxes.size(), 1u);
      EXPECT_EQ(recorder_.boxes[0].card_id, c.card);
      EXPECT_EQ(recorder_.boxes[0].title, L"安装建议");
      EXPECT_EQ(recorder_.boxes[0].content, c.box);
      EXPECT_EQ(recorder_.boxes[0].confirm, L"确定");
      EXPECT_EQ(Find(L"install_path_edit")->GetText(), before);
      EXPECT_EQ(window_->chosen_folder(), config_.config.install_dir);
    } else if (c.expected == L"-") {
      EXPECT_TRUE(recorder_.boxes.empty());
      EXPECT_EQ(Find(L"install_path_edit")->GetText(), before);
    } else {
      EXPECT_TRUE(recorder_.boxes.empty());
      EXPECT_EQ(Find(L"install_path_edit")->GetText(), c.expected);
      EXPECT_EQ(window_->chosen_folder(), c.expected);
    }
  }
  // Nothing was made at the choice: neither the missing folder nor any level of it.
  EXPECT_FALSE(fs::exists(dir_.path() / L"New"));
  EXPECT_FALSE(fs::exists(fs::path(apps) / L"Corvane"));
}

// Purpose: a chosen folder that the rule refuses gets its box before anything is made in it, and the card keeps its folder: below a link, another user's, or elevated where others may change it or the desktop's user made it (the dialog's "New Folder": the box says it was made without administrator rights, whether or not that user is the one elevated); not elevated, one others may change or the user made is the user's.
TEST_F(WindowPagesTest, RefusedFolderSaysWhy) {
  const fs::path link = dir_.path() / L"Link";
  const fs::path shared = dir_.path() / L"Shared";
  const fs::path made = dir_.path() / L"Made";
  const fs::path others = dir_.path() / L"Others";
  fs::create_directories(link);
  fs::create_directories(shared);
  fs::create_directories(made);
  fs::create_directories(others);
  // A chosen folder must exist: the dialog only hands back folders that do.
  fs::create_directories(dir_.path() / L"Stick");
  // Folders with names the system reads otherwise, made where a program that names them by the
  // "\\?\" form put them (Explorer cannot): "Apps " is read as "Apps", "NUL" as the device.
  const fs::path spaced = dir_.path() / L"Apps ";
  const fs::path device = dir_.path() / L"NUL";
  ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + spaced.wstring()).c_str(), nullptr)) << ::GetLastError();
  ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + device.wstring()).c_str(), nullptr)) << ::GetLastError();
  const std::wstring below_link = L"该目录或其上级目录是链接，或属于其他用户，无法安装到这里，请选择其他目录";
  const std::wstring others_change =
      L"其他用户可以更改该目录或其上级目录，无法安装到这里，请选择磁盘根目录或只有管理员可以更改的目录";
  const std::wstring not_local_disk = L"该目录所在的" + dir_.path().wstring().substr(0, 1) +
                                     L"盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）";
  const std::wstring not_by_admin =
      L"该目录或其上级目录不是以管理员权限创建的，无法安装到这里，请选择磁盘根目录或由管理员创建的目录";
  const std::wstring read_otherwise =
      L"该目录或其上级目录的名称以空格或句点结尾，或是设备名，无法安装到这里，请选择其他目录";
  const struct {
    const char* what;
    fs::path picked;
    bool elevated;
    std::wstring box;  // empty: the folder is taken
    bool removable = false;
    const char* card = "folder_refused_tip_card";
    const wchar_t* own_user = test::kDesktopUser;  // this process's user; the desktop's is test::kDesktopUser
  } cases[] = {
      {"below a link", link / L"Apps", true, below_link},
      {"others may change it, elevated", shared, true, others_change},
      {"others may change it, not elevated", shared, false, L""},
      {"on a removable volume, elevated", dir_.path() / L"Stick", true, not_local_disk, true, "removeable_tip_card"},
      {"on a removable volume, not elevated", dir_.path() / L"Stick", false, L"", true},
      {"made by the desktop's user, elevated as another", made, true, not_by_admin, false, "folder_refused_tip_card",
       test::kAdmins},
      {"made by the desktop's user, elevated as that user", made, true, not_by_admin},
      {"made by the desktop's user, not elevated", made, false, L""},
      {"another user's, elevated", others, true, below_link},
      {"a name ending in a space, elevated", spaced, true, read_otherwise},
      {"a name ending in a space, not elevated", spaced, false, read_otherwise},
      {"a device's name, elevated", device, true, read_otherwise},
  };
  auto as_link = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
    return fs::path(path).lexically_normal() == link.lexically_normal() ? reported | FILE_ATTRIBUTE_REPARSE_POINT
                                                                        : reported;
  });
  for (const auto& c : cases) {
    recorder_.picked_folder = c.picked.wstring();
    recorder_.ntfs = {{static_cast<wchar_t>(::towupper(c.picked.wstring()[0])), true}};
    recorder_.boxes.clear();
    Reapply();
    Open();
    ASSERT_TRUE(ui::Click(*window_, L"expand_btn"));
    const std::wstring before = Find(L"install_path_edit")->GetText();
    // The folder's owner and list as a real machine reports them (Wine keeps none), for the choice only.
    test::RecordingFolders folders;
    folders.elevated = c.elevated;
    folders.entries[test::Key(shared.wstring())] = std::vector<base::AccessEntry>{
        {test::kAdmins, FILE_ALL_ACCESS, false}, {test::kAuthenticatedUsers, 0x1301bf, false}};
    folders.owners[test::Key(made.wstring())] = test::kDesktopUser;
    folders.owners[test::Key(others.wstring())] = test::kSomeUser;
    folders.own_user = c.own_user;
    if (c.removable) folders.removable_volumes.insert(test::Key(base::FolderLevels(c.picked.wstring()).front()));
    ASSERT_TRUE(ui::Click(*window_, L"browse_btn"));
    if (c.box.empty()) {
      EXPECT_TRUE(recorder_.boxes.empty()) << c.what;
      EXPECT_EQ(window_->chosen_folder(), (c.picked / L"Corvane").wstring()) << c.what;
      continue;
    }
    ASSERT_EQ(recorder_.boxes.size(), 1u) << c.what;
    EXPECT_EQ(recorder_.boxes[0].card_id, c.card) << c.what;
    EXPECT_EQ(recorder_.boxes[0].content, c.box) << c.what;
    EXPECT_EQ(Find(L"install_path_edit")->GetText(), before) << c.what;
    EXPECT_EQ(window_->chosen_folder(), config_.config.install_dir) << c.what;
  }
  EXPECT_FALSE(fs::exists(link / L"Apps"));
  EXPECT_FALSE(fs::exists(dir_.path() / L"Stick" / L"Corvane"));
  EXPECT_FALSE(fs::exists(made / L"Corvane"));
  // Nothing was made in the folders whose names read otherwise; they go by the form that named them.
  EXPECT_TRUE(::RemoveDirectoryW((L"\\\\?\\" + spaced.wstring()).c_str())) << ::GetLastError();
  EXPECT_TRUE(::RemoveDirectoryW((L"\\\\?\\" + device.wstring()).c_str())) << ::GetLastError();
}

// Purpose: a folder missing from the drive list is measured at its drive's root only, never by its own path (it may
// not exist yet, or be a link the rule refused); elevated, a drive that is not local is not measured at all.
TEST_F(WindowPagesTest, FreeSpaceMeasuredAtTheDriveRoot) {
  Open();
  config_.config.disk_list.clear();
  const std::wstring missing = (dir_.path() / L"Missing" / L"Corvane").wstring();
  const std::wstring root = missing.substr(0, 3);
  const DiskInfo measured = window_->GetDirectoryDiskInfo(missing);
  EXPECT_EQ(measured.Root, missing);
  EXPECT_GT(measured.Total, 0u);
  EXPECT_GT(measured.Free, 0u);
  test::RecordingFolders folders;
  folders.elevated = true;
  folders.remote_drives.insert(test::Key(root));
  const DiskInfo remote = window_->GetDirectoryDiskInfo(missing);
  EXPECT_EQ(remote.Total, 0u);
  EXPECT_EQ(remote.Free, 0u);
  EXPECT_EQ(folders.remote_drives_asked, std::vector<std::wstring>{root});
}

// Purpose: the space line's texts and colours, timer 2 only with a need, refreshing the drives on the start card too and the line where it shows, asking the gateway again while no reply is held.
TEST_F(WindowPagesTest, SpaceLineAndTimer) {
  // No need: no line, no timer, enough space.
  Open();
  EXPECT_FALSE(Find(L"space_info_layout")->IsVisible());
  EXPECT_FALSE(ui::HasTimer(*window_, L"left_space_label", InstallWindow::kDiskSpaceTimerId));
  EXPECT_TRUE(window_->enough_space());

  const wchar_t letter = config_.config.install_dir[0];
  config_.config.disk_space_required = 5ll << 30;
  drives_ = {DiskInfo{std::wstring(1, letter) + L":/", 8ll << 30, (5ll << 30) - 1, false, true}};
  config_.config.disk_list = drives_;
  Open();
  UINT elapse = 0;
  EXPECT_TRUE(ui::HasTimer(*window_, L"left_space_label", InstallWindow::kDiskSpaceTimerId, &elapse));
  EXPECT_EQ(elapse, 3000u);
  EXPECT_EQ(Find(L"need_space_label")->GetText(), L"所需剩余空间5.00 GB");
  EXPECT_EQ(Find(L"left_space_label")->GetText(), L"剩余5.00 GB");
  EXPECT_EQ(Find(L"left_space_label")->GetTextColor(), 0xFFFF5F5Du);
  EXPECT_FALSE(window_->enough_space());
  EXPECT_EQ(Find(L"disk_label")->GetText(), L"SSD");
  EXPECT_EQ(Find(L"disk_label")->GetTextPadding().left, 8);

  // A tick on the start card re-reads the drives and asks the gateway for the need while it has
  // no reply; the space line, not on screen there, keeps its texts.
  drives_[0].Free = 6ll << 30;
  drive_listings_ = 0;
  ASSERT_TRUE(ui::FireTimer(*window_, L"left_space_label", InstallWindow::kDiskSpaceTimerId));
  EXPECT_EQ(drive_listings_, 1);
  EXPECT_EQ(gateway_calls_, 1);
  EXPECT_EQ(Find(L"left_space_label")->GetText(), L"剩余5.00 GB");
  // On the custom card a tick shows them: a failed request gives the default need of 20 GB,
  // which 6 GB free do not meet.
  ASSERT_TRUE(ui::Click(*window_, L"expand_btn"));
  ASSERT_TRUE(ui::FireTimer(*window_, L"left_space_label", InstallWindow::kDiskSpaceTimerId));
  EXPECT_EQ(drive_listings_, 2);
  EXPECT_EQ(gateway_calls_, 2);
  EXPECT_EQ(Find(L"need_space_label")->GetText(), L"所需剩余空间20.00 GB");
  EXPECT_EQ(Find(L"left_space_label")->GetText(), L"剩余6.00 GB");
  EXPECT_FALSE(window_->enough_space());
  // The gateway answers at the next tick; once a reply is held it is not asked again.
  space_reply_ = R"({"apps":[{"ext_info":"{\"disk_space_required\":5368709120}"}]})";
  ASSERT_TRUE(ui::FireTimer(*window_, L"left_space_label", InstallWindow::kDiskSpaceTimerId));
  EXPECT_EQ(gateway_calls_, 3);
  EXPECT_EQ(Find(L"need_space_label")->GetText(), L"所需剩余空间5.00 GB");
  EXPECT_EQ(Find(L"left_space_label")->GetText(), L"可用空间6.00 GB");
  EXPECT_EQ(Find(L"left_space_label")->GetTextColor(), 0xFF888888u);
  EXPECT_TRUE(window_->enough_space());
  ASSERT_TRUE(ui::FireTimer(*window_, L"left_space_label", InstallWindow::kDiskSpaceTimerId));
  EXPECT_EQ(gateway_calls_, 3);
  EXPECT_EQ(drive_listings_, 4);

  // The folder's letter must match the list's root exactly: a root in the other case is not
  // taken, and the folder is measured itself.
  EXPECT_EQ(window_->GetDirectoryDiskInfo(config_.config.install_dir).Root, drives_[0].Root);
  config_.config.disk_list = {DiskInfo{std::wstring(1, static_cast<wchar_t>(::towlower(letter))) + L":/",
                                       8ll << 30, 1, false, true}};
  EXPECT_EQ(window_->GetDirectoryDiskInfo(config_.config.install_dir).Root, config_.config.install_dir);
  config_.config.disk_space_required = 5ll << 30;
  space_reply_.clear();

  // The badge's text sits in its middle: the drawn letters' box has the badge's centre.
  for (const bool ssd : {true, false}) {
    drives_[0].SSD = ssd;
    config_.config.disk_list = drives_;
    Open();
    ASSERT_TRUE(ui::Click(*window_, L"expand_btn"));
    const auto shot = ui::Render(*window_);
    const RECT badge = Find(L"disk_label")->GetPos();
    const uint32_t background = shot.At(badge.left, badge.top);
    int left = badge.right, right = badge.left, top = badge.bottom, bottom = badge.top;
    for (int y = badge.top; y < badge.bottom; ++y)
      for (int x = badge.left; x < badge.right; ++x) {
        if (shot.At(x, y) == background) continue;
        left = std::min(left, x), right = std::max(right, x + 1), top = std::min(top, y), bottom = std::max(bottom, y + 1);
      }
    ASSERT_LT(left, right) << "no text drawn in the badge";
    EXPECT_EQ(Find(L"disk_label")->GetText(), ssd ? L"SSD" : L"HDD");
    const RECT padding = Find(L"disk_label")->GetTextPadding();
    EXPECT_EQ(padding.left, ssd ? 8 : 4);
    EXPECT_EQ(padding.right, 0);
    EXPECT_EQ(padding.bottom, 3);
    EXPECT_NEAR((left + right) / 2.0, (badge.left + badge.right) / 2.0, 1.5) << left << ".." << right;
    EXPECT_NEAR((top + bottom) / 2.0, (badge.top + badge.bottom) / 2.0, 2.5) << top << ".." << bottom;
  }
}

// Purpose: timer 2 refreshes the drive list on every card: a drive listed by a tick on the start card is the one the install-to-disk report names, and ticks go on refreshing, and asking for the need, on the installing card.
TEST_F(WindowPagesTest, DriveListRefreshedOnEveryCard) {
  const std::wstring root = std::wstring(1, config_.config.install_dir[0]) + L":/";
  config_.config.disk_space_required = 5ll << 30;
  config_.config.disk_list = {};  // the install folder's drive is not listed yet: measured itself
  Open(true);
  ASSERT_EQ(window_->current_card(), "install_start_card");
  drives_ = {DiskInfo{root, 8ll << 30, 6ll << 30, false, true}};
  ASSERT_TRUE(ui::FireTimer(*window_, L"left_space_label", InstallWindow::kDiskSpaceTimerId));
  EXPECT_EQ(drive_listings_, 1);
  EXPECT_EQ(gateway_calls_, 1);

  window_->StartInstall();
  ui::PumpUntilIdle();
  ASSERT_EQ(window_->current_card(), "installing_card");
  EXPECT_EQ(recorder_.Count("to_disk:" + WideToUtf8(root) + ":"), 1u);
  space_reply_ = R"({"apps":[{"ext_info":"{\"disk_space_required\":5368709120}"}]})";
  for (int tick = 0; tick < 2; ++tick)
    ASSERT_TRUE(ui::FireTimer(*window_, L"left_space_label", InstallWindow::kDiskSpaceTimerId));
  EXPECT_EQ(drive_listings_, 3);
  EXPECT_EQ(gateway_calls_, 2);  // asked until a reply came, then no more
  window_->Exit();
  EXPECT_TRUE(recorder_.WaitFor("main_returned"));
  EXPECT_TRUE(RunEnded(*window_));
}

// Purpose: option clicks write the configuration and report; the desktop option also marks the user's choice.
TEST_F(WindowPagesTest, OptionsWriteAndReport) {
  Open();
  ASSERT_TRUE(ui::Click(*window_, L"expand_btn"));
  EXPECT_FALSE(config_.config.desktop_link_chosen);
  for (const wchar_t* name : {L"start_menu_option", L"desktop_link_option", L"auto_start_option"})
    ASSERT_TRUE(ui::Click(*window_, name));
  EXPECT_EQ(config_.config.config.create_start_menu_link, 0u);
  EXPECT_EQ(config_.config.config.create_desktop_link, 0u);
  EXPECT_EQ(config_.config.config.auto_start_market, 0u);
  EXPECT_TRUE(config_.config.desktop_link_chosen);
  for (const char* element : {"start_menu_option", "desktop_link_option", "auto_start_option"})
    EXPECT_EQ(recorder_.click_params[std::string("custom_install_card:") + element].at("setup"), "disable") << element;
  ASSERT_TRUE(ui::Click(*window_, L"desktop_link_option"));
  EXPECT_EQ(config_.config.config.create_desktop_link, 1u);
  EXPECT_EQ(recorder_.click_params["custom_install_card:desktop_link_option"].at("setup"), "enable");
}

// Purpose: the install button writes the folders and options, tells the SDK, starts the engine on its thread and reports.
TEST_F(WindowPagesTest, InstallButtonStartsTheEngine) {
  config_.config.install_ui = 1;
  config_.config.sdk_product = "sdkp";
  config_.config.config.auto_authorize = 1;
  config_.config.config.app_id = "com.demo.game";
  Open(true);
  ASSERT_TRUE(ui::Click(*window_, L"expand_btn"));
  for (const wchar_t* name : {L"start_menu_option", L"desktop_link_option", L"auto_start_option"})
    ASSERT_TRUE(ui::Click(*window_, name));
  static_cast<CEditUI*>(Find(L"install_path_edit"))->SetText(L"E:\\Corvane");
  ASSERT_TRUE(ui::Click(*window_, L"install_btn"));
  EXPECT_EQ(window_->current_card(), "installing_card");
  EXPECT_EQ(config_.config.install_dir, L"E:\\Corvane");
  EXPECT_EQ(config_.config.data_dir, L"E:\\CorvaneData");
  EXPECT_EQ(config_.config.component_dir, L"E:\\CorvaneData\\Component");
  EXPECT_EQ(config_.config.config.create_desktop_link, 0u);
  const auto params = recorder_.click_params["install_start_card:install_btn"];
  EXPECT_EQ(params, (WindowServices::ReportParams{{"setup_auto_start_market", "disable"},
                                                  {"setup_create_desktop_link", "disable"},
                                                  {"setup_create_start_menu_link", "disable"}}));
  EXPECT_EQ(recorder_.Count("state:start_install:sdkp"), 1u);
  EXPECT_EQ(recorder_.Count("stage:4:0:0"), 1u);
  EXPECT_EQ(recorder_.Count("to_disk:E:\\Corvane:com.demo.game"), 1u);
  EXPECT_EQ(window_->StartInstallThread(), InstallThreadStart::kRefused);  // the thread runs: no second one
  EXPECT_TRUE(ui::HasTimer(*window_, L"installing_card", InstallWindow::kCarouselTimerId));
  window_->Exit();
  EXPECT_TRUE(recorder_.WaitFor("main_returned"));
  EXPECT_TRUE(RunEnded(*window_));
}

// Purpose: without an engine a refused store version exits and nothing follows; otherwise statuses 6 and 8 end the run with links and the store launch.
TEST_F(WindowPagesTest, InstallButtonWithoutEngine) {
  recorder_.cvn_installed = true;
  recorder_.client_type = 1;
  config_.config.config.app_id = "com.demo.game";
  config_.config.config.auto_authorize = 1;
  Reapply();
  Open();
  ASSERT_TRUE(ui::Click(*window_, L"install_btn"));
  ui::PumpUntilIdle();
  ASSERT_EQ(recorder_.boxes.size(), 1u);
  EXPECT_EQ(recorder_.boxes[0].card_id, "lite_version_refuse_card");
  EXPECT_EQ(recorder_.boxes[0].confirm, L"取消安装");
  EXPECT_TRUE(recorder_.boxes[0].cancel.empty());
  EXPECT_TRUE(RunEnded(*window_));
  EXPECT_EQ(recorder_.Count("create_links"), 0u);
  EXPECT_EQ(recorder_.Count("launch_protocol"), 0u);
  EXPECT_EQ(window_->queued_records(), 0u);

  recorder_.client_type = 2;
  recorder_.boxes.clear();
  Reapply();
  Open();
  ASSERT_TRUE(ui::Click(*window_, L"install_btn"));
  ui::PumpUntilIdle();
  EXPECT_TRUE(recorder_.boxes.empty());
  EXPECT_EQ(recorder_.Count("create_links"), 1u);
  EXPECT_EQ(recorder_.Count("launch_protocol"), 1u);
  // Without an app to hand over, completion closes the window rather than showing the completion card.
  EXPECT_EQ(recorder_.Count("imp:install_complete_card:1"), 0u);
  EXPECT_TRUE(RunEnded(*window_));
}

// Purpose: an install thread the system does not make ends the run as a failed install ends: exit code and dt_error 109 with the thread's error, the failure text in the error colour, and with the uninstall flag the failure box, the uninstall and the end of the run.
TEST_F(WindowPagesTest, InstallThreadThatDoesNotStartFailsTheInstall) {
  test::ReportCapture reports;
  int makes = 0;
  auto no_thread = g_install_thread_maker.Override([&makes](std::function<void()>) -> std::thread {
    ++makes;
    throw std::system_error(EAGAIN, std::generic_category(), "no thread");
  });
  config_.config.config.auto_authorize = 1;
  config_.config.config.display_name = "Demo";
  const struct {
    uint32_t flags;
    int32_t install_ui;
    std::wstring text;
  } cases[] = {
      {0, 0, L"安装失败，请重试[109]"},
      {0, 1, L"安装失败，请重新尝试下载[109]"},
      {kFlagUninstallOnCancel, 0, L"安装失败，请重试[109]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.text) + (c.flags ? " uninstall flag" : ""));
    config_.config.flags = c.flags;
    config_.config.install_ui = c.install_ui;
    config_.config.exit_code = 0;
    recorder_.boxes.clear();
    const size_t uninstalls = recorder_.Count("uninstall");
    const int makes_before = makes;
    Open(true);
    ASSERT_TRUE(ui::Click(*window_, L"install_btn"));
    ui::PumpUntilIdle();
    EXPECT_EQ(makes, makes_before + 1);
    EXPECT_EQ(config_.config.exit_code, 109);
    const auto errors = reports.events("dt_error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().params.at("error_code"), "109");
    EXPECT_EQ(errors.back().params.at("detail_code_0"), std::to_string(EAGAIN));
    auto* label = Find(L"installing_precent_label");
    EXPECT_EQ(label->GetText(), c.text);
    EXPECT_EQ(label->GetTextColor(), 0xFFFF0055u);
    if (c.flags & kFlagUninstallOnCancel) {
      ASSERT_EQ(recorder_.boxes.size(), 1u);
      EXPECT_EQ(recorder_.boxes[0].card_id, "install_failed_card");
      EXPECT_EQ(recorder_.boxes[0].title, L"Demo安装失败");
      EXPECT_EQ(recorder_.boxes[0].content, L"请重新安装");
      EXPECT_EQ(recorder_.boxes[0].confirm, L"取消安装");
      EXPECT_EQ(recorder_.Count("uninstall"), uninstalls + 1);
      EXPECT_TRUE(RunEnded(*window_));
    } else {
      // The user reads the failure on the installing card and closes the window.
      EXPECT_TRUE(recorder_.boxes.empty());
      EXPECT_EQ(window_->current_card(), "installing_card");
      EXPECT_FALSE(window_->exiting);
      EXPECT_TRUE(Find(L"close_btn")->IsVisible());
      window_->Exit();
      EXPECT_TRUE(RunEnded(*window_));
    }
  }
}

// Purpose: the install-to-disk report's recommended-drive flag compares with the drive the start chose, whatever order the refreshed drive list has by the click.
TEST_F(WindowPagesTest, RecommendedDriveIsTheOneChosenAtStart) {
  config_.config.config.auto_authorize = 1;
  // C: a system hard disk, D: a solid-state drive; both have the space, so D: comes first.
  drives_ = {DiskInfo{L"C:/", 500ll << 30, 50ll << 30, true, false, false, true},
             DiskInfo{L"D:/", 250ll << 30, 30ll << 30, false, true, false, true}};
  config_.config.InitDefaultDirectory();
  ASSERT_EQ(config_.config.install_dir, L"D:\\Program Files\\Pelkrow\\Corvane");
  // D: runs short by the click: the refreshed list puts C: first.
  drives_[1].Enough = false;
  std::reverse(config_.config.disk_list.begin(), config_.config.disk_list.end());
  const struct {
    std::wstring folder;
    const char* root;
    bool recommended;
  } cases[] = {
      {L"D:\\Program Files\\Pelkrow\\Corvane", "D:/", true},
      {L"C:\\Corvane", "C:/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    Open(true);
    ASSERT_EQ(config_.config.disk_list.front().Root, L"C:/");
    static_cast<CEditUI*>(Find(L"install_path_edit"))->SetText(c.folder);
    ASSERT_TRUE(ui::Click(*window_, L"install_btn"));
    EXPECT_EQ(recorder_.Count(std::string("to_disk:") + c.root + ":"), 1u);
    ASSERT_FALSE(recorder_.to_disk_default.empty());
    EXPECT_EQ(recorder_.to_disk_default.back(), c.recommended);
    window_->Exit();
    EXPECT_TRUE(RunEnded(*window_));
  }
}

// Purpose: downloaded pictures fill their slots only when every download succeeded; dots and timer walk the slots.
TEST_F(WindowPagesTest, CarouselPicturesFromTheGateway) {
  test::LoopbackServer server;
  const std::string png = SkinPicture("img/carousel_2.png");
  ASSERT_FALSE(png.empty());
  server.ServeBytes("/a.png", png, "image/png");
  server.ServeBytes("/b.png", png, "image/png");
  config_.config.config.channel_id = 77;
  config_.config.config.app_id = "com.demo.game";
  // A folder at the plain name (from an earlier version, or planted) is never entered: the
  // pictures go to a folder made afresh under a new name.
  const fs::path stale = fs::path(recorder_.temp_dir) / L"77_com.demo.game";
  fs::create_directories(stale / L"old" / L"deeper");
  std::ofstream(stale / L"old" / L"stale.txt") << "x";
  config_.config.carousel_items = {CarouselItem{false, server.url("/a.png"), L""},
                                   CarouselItem{false, server.url("/b.png"), L""}};
  Open(true, false);
  ASSERT_TRUE(window_->WaitCarouselDownloaded(std::chrono::seconds(60)));
  EXPECT_TRUE(fs::exists(stale / L"old" / L"stale.txt"));
  const fs::path folder = fs::path(window_->CarouselPicture(0)).parent_path();
  EXPECT_EQ(folder.filename().wstring().rfind(L"77_com.demo.game.", 0), 0u) << folder;
  EXPECT_EQ(fs::path(window_->CarouselPicture(0)), folder / L"carousel_0.png");
  EXPECT_EQ(fs::path(window_->CarouselPicture(1)), folder / L"carousel_1.png");
  EXPECT_EQ(window_->CarouselPicture(2), L"img/carousel_2.png");
  EXPECT_EQ(ReadFile(folder / L"carousel_1.png"), png);
  window_->ShowStartUI();
  window_->SwitchCard("installing_card");
  EXPECT_EQ(fs::path(Find(L"display_card")->GetBkImage()), folder / L"carousel_0.png");
  ASSERT_TRUE(ui::Click(*window_, L"carousel_2_btn"));
  EXPECT_EQ(window_->carousel_index(), 2);
  EXPECT_EQ(static_cast<CButtonUI*>(Find(L"carousel_2_btn"))->GetNormalImage(), L"img/carousel_enable_btn.png");
  EXPECT_EQ(static_cast<CButtonUI*>(Find(L"carousel_0_btn"))->GetNormalImage(), L"img/carousel_disable_btn.png");
  ASSERT_TRUE(ui::FireTimer(*window_, L"installing_card", InstallWindow::kCarouselTimerId));
  EXPECT_EQ(window_->carousel_index(), 3);
  ASSERT_TRUE(ui::FireTimer(*window_, L"installing_card", InstallWindow::kCarouselTimerId));
  EXPECT_EQ(window_->carousel_index(), 0);
  EXPECT_EQ(fs::path(Find(L"display_card")->GetBkImage()), folder / L"carousel_0.png");
  window_.reset();
  EXPECT_FALSE(fs::exists(folder)) << "the pictures go with the window";

  // One failure of four (even one the fallback fetched) leaves every slot on the skin.
  server.SetFaults("/b.png", test::HttpFaults{.statuses = {404}});
  config_.config.carousel_items = {CarouselItem{false, server.url("/a.png"), L""},
                                   CarouselItem{false, server.url("/b.png"), L""},
                                   CarouselItem{false, server.url("/a.png"), L""},
                                   CarouselItem{false, server.url("/missing.png"), L""}};
  Open(true, false);
  ASSERT_TRUE(window_->WaitCarouselDownloaded(std::chrono::seconds(60)));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(window_->CarouselPicture(k), fmt::format(L"img/carousel_{}.png", k));
}

// Purpose: a downloaded picture that is not a PNG, or not a whole one, draws nothing where the skin's would have drawn;
// one larger than the decoder takes is not downloaded at all, and leaves every slot on the skin.
TEST_F(WindowPagesTest, BadCarouselPictureDrawsNothing) {
  test::LoopbackServer server;
  server.ServeBytes("/junk.png", "not a picture", "image/png");
  server.ServeBytes("/cut.png", std::string("\x89PNG\r\n\x1a\n", 8) + "not a picture", "image/png");
  server.ServeBytes("/huge.png", std::string(DuiLib::kMaxPictureFileSize + 1, 'x'), "image/png");
  config_.config.carousel_items = {CarouselItem{false, server.url("/junk.png"), L""},
                                   CarouselItem{false, server.url("/cut.png"), L""}};
  Open(true, false);
  ASSERT_TRUE(window_->WaitCarouselDownloaded(std::chrono::seconds(60)));
  window_->ShowStartUI();
  window_->SwitchCard("installing_card");
  ui::PumpUntilIdle();
  const auto junk = ui::Render(*window_);
  const RECT card = Find(L"display_card")->GetPos();
  ASSERT_GT(card.bottom - card.top, 100);
  ASSERT_TRUE(ui::Click(*window_, L"carousel_1_btn"));
  const auto cut = ui::Render(*window_);
  ASSERT_TRUE(ui::Click(*window_, L"carousel_2_btn"));  // the skin's own picture
  const auto skin = ui::Render(*window_);
  // The dots move between the shots: their pixels are left out.
  std::vector<RECT> dots;
  for (const wchar_t* dot : {L"carousel_0_btn", L"carousel_1_btn", L"carousel_2_btn", L"carousel_3_btn"})
    dots.push_back(Find(dot)->GetPos());
  int same_as_cut = 0, differs_from_skin = 0, total = 0;
  for (int y = card.top; y < card.bottom; y += 2)
    for (int x = card.left; x < card.right; x += 2) {
      const POINT pt{x, y};
      if (std::any_of(dots.begin(), dots.end(), [&](const RECT& r) { return ::PtInRect(&r, pt); })) continue;
      ++total;
      if (junk.At(x, y) == cut.At(x, y)) ++same_as_cut;
      if (junk.At(x, y) != skin.At(x, y)) ++differs_from_skin;
    }
  EXPECT_EQ(same_as_cut, total);
  EXPECT_GT(differs_from_skin, total / 20);

  window_.reset();
  config_.config.carousel_items = {CarouselItem{false, server.url("/huge.png"), L""}};
  Open(true, false);
  ASSERT_TRUE(window_->WaitCarouselDownloaded(std::chrono::seconds(60)));
  EXPECT_EQ(window_->CarouselPicture(0), L"img/carousel_0.png");
}

// Purpose: a parameter change while hidden fetches the detail on the window's thread: when the change has been handled, the app's id, name and type have changed together, so a hand-off made then carries the new app's game type.
TEST_F(WindowPagesTest, ParamsChangeFetchesOnTheWindowThread) {
  test::LoopbackServer server;
  server.ServeBytes("/logo.png", SkinPicture("img/app_logo.png"), "image/png");
  std::atomic<DWORD> fetch_thread{0};
  recorder_.app_detail = [&](const std::string& app_id) -> std::optional<AppDetail> {
    fetch_thread = ::GetCurrentThreadId();
    return DetailOf(app_id, app_id == "com.demo.next" ? "新游戏" : "旧游戏", app_id == "com.demo.next" ? 3 : 0,
                    server.url("/logo.png"));
  };
  config_.config.app_from_caller = true;
  config_.config.config.app_id = "com.demo.first";
  Reapply();
  Open(false);
  ASSERT_EQ(config_.config.GetAppIdentity().app_type, 0);

  // Shown: neither the app id nor the URL is taken.
  ::ShowWindow(window_->GetHWND(), SW_SHOWNORMAL);
  window_->OnInstallParamsChange(InstallerParams{"com.demo.next", "corvane://app/x", true});
  ui::PumpUntilIdle();
  EXPECT_EQ(config_.config.config.app_id, "com.demo.first");
  EXPECT_EQ(config_.config.config.client_pseudo_protocol, "");
  EXPECT_EQ(recorder_.Count("detail:com.demo.next"), 0u);

  // Hidden by the message itself: both are taken, and the detail is in once the message is handled.
  fetch_thread = 0;
  window_->OnInstallerParamsChange(InstallerParams{"com.demo.next", "corvane://app/next?x=1", false});
  EXPECT_FALSE(::IsWindowVisible(window_->GetHWND()));
  EXPECT_EQ(fetch_thread.load(), ::GetCurrentThreadId());
  const GConfig::AppIdentity app = config_.config.GetAppIdentity();
  EXPECT_EQ(app.app_id, "com.demo.next");
  EXPECT_EQ(app.display_name, "新游戏");
  EXPECT_EQ(app.app_type, 3);
  const std::string url = BuildInstallAppUrl(config_.config, EnvCheckFlags{}, false, true);
  EXPECT_NE(url.find("pkgname=com.demo.next&game_type=3&"), std::string::npos) << url;
  EXPECT_EQ(config_.config.config.client_pseudo_protocol, "corvane://app/next?x=1");
  EXPECT_EQ(window_->display_name(), L"新游戏");
  EXPECT_EQ(Find(L"app_install_name_label")->GetText(), L"新游戏");
  const fs::path logo = Logo("com.demo.next");
  EXPECT_EQ(fs::path(Find(L"app_label")->GetBkImage()), logo);
  EXPECT_TRUE(fs::exists(logo));

  // Refused values change nothing; an SDK pseudo-package never fetches.
  window_->OnInstallParamsChange(InstallerParams{"..", "https://elsewhere/", std::nullopt});
  window_->OnInstallParamsChange(InstallerParams{"com.demo.x", std::string("corvane://a\x01b", 12), std::nullopt});
  window_->OnInstallParamsChange(InstallerParams{"com.pccvnsdk.install.sdkp", "", std::nullopt});
  ui::PumpUntilIdle();
  // The plain app id of the second message is taken, its URL is not.
  EXPECT_EQ(recorder_.Count("detail:com.demo.x"), 1u);
  EXPECT_EQ(config_.config.config.client_pseudo_protocol, "corvane://app/next?x=1");
  EXPECT_EQ(recorder_.Count("detail:.."), 0u);
  EXPECT_EQ(recorder_.Count("detail:com.pccvnsdk.install.sdkp"), 0u);
}

// Purpose: the caller's app detail is fetched on the constructing thread and taken in before the window exists, so an auto-install starts and reports under the app's own name and type.
TEST_F(WindowPagesTest, CallersDetailBeforeTheWindowAndTheRun) {
  test::LoopbackServer server;
  server.ServeBytes("/logo.png", SkinPicture("img/app_logo.png"), "image/png");
  std::atomic<DWORD> fetch_thread{0};
  recorder_.app_detail = [&](const std::string& app_id) -> std::optional<AppDetail> {
    fetch_thread = ::GetCurrentThreadId();
    return DetailOf(app_id, "新游戏", 2, server.url("/logo.png"));
  };
  config_.config.install_ui = 1;
  config_.config.app_from_caller = true;
  config_.config.config.app_id = "com.demo.auto";
  config_.config.config.display_name = "Old";
  config_.config.config.app_type = 0;
  config_.config.config.install_mode = 1;
  Reapply();
  window_ = std::make_unique<InstallWindow>();
  // Taken in before the constructor returned: no window, no run yet.
  EXPECT_EQ(fetch_thread.load(), ::GetCurrentThreadId());
  EXPECT_EQ(config_.config.config.display_name, "新游戏");
  EXPECT_EQ(config_.config.config.app_type, 2);
  EXPECT_EQ(window_->display_name(), L"新游戏");
  const fs::path logo = Logo("com.demo.auto");
  EXPECT_EQ(fs::path(window_->app_logo_path()), logo);

  // The window shows it from its first frame, and the auto-install starts under it.
  auto engine = std::make_unique<FakeEngine>(recorder_, 1);
  window_->SetEngine(std::move(engine));
  ASSERT_TRUE(window_->CreateMainWindow());
  wchar_t title[64] = {};
  ::GetWindowTextW(window_->GetHWND(), title, 64);
  EXPECT_EQ(std::wstring(title), L"新游戏");
  EXPECT_EQ(fs::path(Find(L"app_label")->GetBkImage()), logo);
  window_->ShowStartUI();
  ui::PumpUntilIdle();
  EXPECT_EQ(window_->current_card(), "installing_card");
  EXPECT_EQ(recorder_.Count("detail:com.demo.auto"), 1u);
}

// Purpose: a parameter change (while hidden, after the install started) brings the new app's name to the name line, the title and the tip line, its logo and its action word; the progress text on show stays until the next status record, which is made with them.
TEST_F(WindowPagesTest, ParamsChangeTextsAndProgress) {
  test::LoopbackServer server;
  server.ServeBytes("/logo.png", SkinPicture("img/app_logo.png"), "image/png");
  recorder_.app_detail = [&](const std::string& app_id) -> std::optional<AppDetail> {
    // The caller's app has no detail.
    if (app_id != "com.demo.late") return std::nullopt;
    return DetailOf(app_id, "新名字", 2, server.url("/logo.png"));
  };
  recorder_.box_result = kBoxCancel;
  config_.config.install_ui = 1;
  config_.config.flags = kFlagShowAppInstall;
  config_.config.app_from_caller = true;
  config_.config.config.app_id = "com.demo.first";
  config_.config.config.display_name = "Old";
  config_.config.config.app_type = 0;
  Reapply();
  Open(true);
  auto title = [&] {
    wchar_t text[64] = {};
    ::GetWindowTextW(window_->GetHWND(), text, 64);
    return std::wstring(text);
  };
  EXPECT_EQ(title(), L"Old");
  EXPECT_EQ(Find(L"app_install_tips_label")->GetText(), L"安装PelkrowPavoro，在电脑端使用Old");
  EXPECT_EQ(window_->action_word(), L"安装");
  // The user starts the install; the engine reports its first component; then a peer names
  // another app while the window is hidden.
  window_->StartInstall();
  InstallStatus installing;
  installing.code = InstallPhase::kInstalling;
  installing.component = static_cast<ComponentType>(12);
  window_->OnInstallStatus(installing);
  ui::PumpUntilIdle();
  EXPECT_EQ(Find(L"installing_precent_label")->GetText(), L"正在安装Hoxen引擎，请稍候...");
  ASSERT_FALSE(::IsWindowVisible(window_->GetHWND()));
  window_->OnInstallParamsChange(InstallerParams{"com.demo.late", "", std::nullopt});
  ASSERT_TRUE(PumpUntil([&] { return title() == L"新名字"; }));
  EXPECT_EQ(Find(L"app_install_name_label")->GetText(), L"新名字");
  EXPECT_EQ(Find(L"app_install_tips_label")->GetText(), L"安装PelkrowPavoro，在电脑端使用新名字");
  EXPECT_EQ(fs::path(Find(L"app_label")->GetBkImage()), Logo("com.demo.late"));
  EXPECT_EQ(window_->action_word(), L"运行");
  EXPECT_EQ(Find(L"installing_precent_label")->GetText(), L"正在安装Hoxen引擎，请稍候...");
  window_->OnInstallStatus(installing);
  ui::PumpUntilIdle();
  EXPECT_EQ(Find(L"installing_precent_label")->GetText(), L"正在运行Hoxen引擎，请稍候...");
  ::SendMessageW(window_->GetHWND(), WM_CLOSE, 0, 0);
  ASSERT_FALSE(recorder_.boxes.empty());
  EXPECT_EQ(recorder_.boxes.back().content, L"确定要退出安装新名字程序吗？");
}

// Purpose: a parameter change's app takes the logo block whether or not the app came from the caller: its logo, else the SDK picture; its name when it has one.
TEST_F(WindowPagesTest, ParamsChangeLogoWithoutCallersApp) {
  test::LoopbackServer server;
  server.ServeBytes("/logo.png", SkinPicture("img/app_logo.png"), "image/png");
  recorder_.app_detail = [&](const std::string& app_id) -> std::optional<AppDetail> {
    if (app_id == "com.demo.nologo") return DetailOf(app_id, "", 0, "http://127.0.0.1:1/none.png");
    if (app_id == "com.demo.none") return std::nullopt;
    return DetailOf(app_id, "带图", 0, server.url("/logo.png"));
  };
  Reapply();
  Open(false);  // the caller named no app
  auto change = [&](const char* app_id) {
    window_->OnInstallParamsChange(InstallerParams{app_id, "", std::nullopt});
    ui::PumpUntilIdle();
  };
  change("com.demo.logo");
  EXPECT_EQ(fs::path(Find(L"app_label")->GetBkImage()), Logo("com.demo.logo"));
  EXPECT_EQ(Find(L"app_install_name_label")->GetText(), L"带图");
  // No logo: the SDK picture; an empty name leaves the label's text.
  change("com.demo.nologo");
  EXPECT_EQ(Find(L"app_label")->GetBkImage(), L"img/sdk_cvn.png");
  EXPECT_EQ(Find(L"app_install_name_label")->GetText(), L"带图");
  // An SDK pseudo-package fetches nothing; the block still follows the change.
  change("com.pccvnsdk.install.sdkp");
  EXPECT_EQ(Find(L"app_label")->GetBkImage(), L"img/sdk_cvn.png");
  EXPECT_EQ(recorder_.Count("detail:com.pccvnsdk.install.sdkp"), 0u);
}

// Purpose: only the logo on show stays in the picture cache when the app changes.
TEST_F(WindowPagesTest, ChangedAppKeepsOneLogoCached) {
  test::LoopbackServer server;
  server.ServeBytes("/logo.png", SkinPicture("img/app_logo.png"), "image/png");
  recorder_.app_detail = [&](const std::string& app_id) -> std::optional<AppDetail> {
    return DetailOf(app_id, app_id, 0, server.url("/logo.png"));
  };
  // The app's logo block shows from the start: its logo is drawn, so it enters the picture cache.
  config_.config.app_from_caller = true;
  config_.config.config.app_id = "com.demo.a";
  Reapply();
  Open(false);
  auto logo = [&](const char* app_id) { return Logo(app_id).wstring(); };
  ui::Render(*window_);
  ASSERT_TRUE(window_->m_pm.HasCachedImage(logo("com.demo.a")));

  for (const char* app_id : {"com.demo.b", "com.demo.c"}) {
    window_->OnInstallParamsChange(InstallerParams{app_id, "", std::nullopt});
    ui::PumpUntilIdle();
    ui::Render(*window_);
  }
  EXPECT_EQ(window_->display_name(), L"com.demo.c");
  EXPECT_FALSE(window_->m_pm.HasCachedImage(logo("com.demo.a")));
  EXPECT_FALSE(window_->m_pm.HasCachedImage(logo("com.demo.b")));
  EXPECT_TRUE(window_->m_pm.HasCachedImage(logo("com.demo.c")));
}

// Purpose: the name and logo come from the gateway's app-detail reply (a loopback gateway), the logo downloaded into the window's logo folder.
TEST_F(WindowPagesTest, AppDetailFromTheGateway) {
  DetailGateway detail_gateway(dir_.path());
  test::LoopbackServer& gateway = detail_gateway.server;
  gateway.ServeBytes("/icon.png", SkinPicture("img/app_logo.png"), "image/png");
  const std::string reply = R"({"code":0,"data":{"apps":{"com.gw.game":{"pkg_name":"com.gw.game","app_name":"网关游戏",)"
                            R"("icon":"x","downloader_icon":")" + gateway.url("/icon.png") + R"(","game_type":2}}}})";
  gateway.Handle("POST", kAppDetailPath, [=](const test::HttpRequest&) {
    return test::HttpReply{200, reply, "application/json", {}};
  });
  auto services = recorder_.Services();
  services.get_app_detail = [](const std::string& app_id) { return GetAppDetail(app_id); };
  auto scoped = g_window_services.Override(services);
  config_.config.app_from_caller = true;
  config_.config.config.app_id = "com.gw.game";
  Open();
  EXPECT_EQ(window_->display_name(), L"网关游戏");
  EXPECT_EQ(config_.config.config.app_type, 2);
  EXPECT_EQ(Find(L"app_install_name_label")->GetText(), L"网关游戏");
  EXPECT_EQ(fs::path(Find(L"app_label")->GetBkImage()), Logo("com.gw.game"));
  window_.reset();
}

// Purpose: the logo is written by name only into a folder made afresh for the window, for the administrators in the private folders' parent when elevated, held while the window lives and gone with it; what stands at the old name in the user's temp is never touched.
TEST_F(WindowPagesTest, LogoGoesToAFolderMadeAfresh) {
  test::RecordingFolders folders;
  folders.elevated = true;
  folders.program_data = (dir_.path() / L"ProgramData").wstring();
  fs::create_directories(folders.program_data);
  test::LoopbackServer server;
  const std::string png = SkinPicture("img/app_logo.png");
  server.ServeBytes("/logo.png", png, "image/png");
  recorder_.app_detail = [&](const std::string& app_id) -> std::optional<AppDetail> {
    return DetailOf(app_id, "带图", 0, server.url("/logo.png"));
  };
  const fs::path planted = fs::path(recorder_.temp_dir) / L"com.demo.fresh.png";
  test::WriteFileBytes(planted, "planted");
  config_.config.app_from_caller = true;
  config_.config.config.app_id = "com.demo.fresh";
  Reapply();
  Open(false);
  const fs::path logo = window_->app_logo_path();
  const fs::path folder = logo.parent_path();
  EXPECT_EQ(logo.filename(), L"com.demo.fresh.png");
  EXPECT_EQ(folder.parent_path(), fs::path(folders.program_data) / L"Pelkrow" / L"Corvane");
  EXPECT_EQ(folder.filename().wstring().rfind(L"logo.", 0), 0u) << folder;
  EXPECT_EQ(folders.MadeWith(folder.wstring()), test::kAdminOnly);
  EXPECT_EQ(ReadFile(logo), png);
  EXPECT_EQ(ReadFile(planted), "planted");
  EXPECT_FALSE(::MoveFileExW(folder.c_str(), (folder.wstring() + L"-old").c_str(), 0));
  window_.reset();
  EXPECT_FALSE(fs::exists(folder));
}

// Purpose: the app detail's copy in the user's Configs.db (used when the gateway answers without the app) may give the name shown, but an elevated run never fetches the logo it names; without rights the user's own copy is used whole.
TEST_F(WindowPagesTest, IconFromTheUsersStoreIsNotFetchedWhenElevated) {
  DetailGateway detail_gateway(dir_.path());
  test::LoopbackServer& gateway = detail_gateway.server;
  gateway.ServeBytes("/planted.png", SkinPicture("img/app_logo.png"), "image/png");
  // The gateway answers, but without the app: the copy is what is left.
  gateway.Handle("POST", kAppDetailPath, [](const test::HttpRequest&) {
    return test::HttpReply{200, R"({"code":0,"data":{"apps":{}}})", "application/json", {}};
  });
  auto services = recorder_.Services();
  services.get_app_detail = [](const std::string& app_id) { return GetAppDetail(app_id); };
  auto scoped = g_window_services.Override(services);
  const struct {
    const char* app_id;
    bool elevated;
  } rows[] = {{"com.planted.elevated", true}, {"com.planted.user", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.app_id);
    {
      config_table::ConfigTable table(config_table::ConfigTable::GetDbPath());
      const std::string copy = std::string(R"({"pkg_name":")") + row.app_id +
                               R"(","app_name":"副本","icon":"x","downloader_icon":")" + gateway.url("/planted.png") +
                               R"(","game_type":0})";
      ASSERT_TRUE(table.Set({AppDetailConfigKey(row.app_id), copy, false, ""}));
    }
    auto elevated = base::UserRightsSeams::Elevated().Override([&] { return row.elevated; });
    gateway.ClearRequests();
    config_.config.app_from_caller = true;
    config_.config.config.app_id = row.app_id;
    Open();
    EXPECT_EQ(window_->display_name(), L"副本");
    EXPECT_EQ(gateway.requests("/planted.png").size(), row.elevated ? 0u : 1u);
    if (row.elevated) {
      EXPECT_EQ(Find(L"app_label")->GetBkImage(), L"img/sdk_cvn.png");
    } else {
      EXPECT_EQ(fs::path(Find(L"app_label")->GetBkImage()), Logo(row.app_id));
    }
    window_.reset();
  }
}

// Purpose: a detail with an empty name clears the name; a failed logo leaves the SDK picture; no detail changes nothing.
TEST_F(WindowPagesTest, DetailWithoutNameOrLogo) {
  config_.config.app_from_caller = true;
  config_.config.config.app_id = "com.demo.game";
  config_.config.config.display_name = "Old";
  recorder_.app_detail = [](const std::string&) {
    AppDetail detail;
    detail.downloader_icon = "http://127.0.0.1:1/none.png";
    return std::optional<AppDetail>(detail);
  };
  Reapply();
  Open();
  EXPECT_EQ(window_->display_name(), L"");
  EXPECT_TRUE(window_->app_logo_path().empty());
  EXPECT_EQ(Find(L"app_label")->GetBkImage(), L"img/sdk_cvn.png");

  recorder_.app_detail = nullptr;
  config_.config.config.display_name = "Old";
  Reapply();
  Open();
  EXPECT_EQ(window_->display_name(), L"Old");
}

// Purpose: an outer logo is used when it exists; an app id that would leave the resource folder is not followed.
TEST_F(WindowPagesTest, OuterLogoAndIcon) {
  auto user = base::UserRightsSeams::Elevated().Override([] { return false; });
  config_.config.use_outer_resource = true;
  config_.config.config.app_id = "com.demo.game";
  const fs::path outer = fs::path(recorder_.res_dir) / L"com.demo.game";
  fs::create_directories(outer / L"img");
  std::ofstream(outer / L"img" / L"app_logo.png", std::ios::binary) << SkinPicture("img/sdk_cvn.png");
  Open();
  EXPECT_EQ(fs::path(Find(L"app_label")->GetBkImage()), outer / L"img" / L"app_logo.png");

  // "..": refused wherever it would name a path; the skin's logo stays.
  config_.config.config.app_id = "..";
  fs::create_directories(fs::path(recorder_.res_dir).parent_path() / L"img");
  std::ofstream(fs::path(recorder_.res_dir).parent_path() / L"img" / L"app_logo.png") << "x";
  Open();
  EXPECT_EQ(Find(L"app_label")->GetBkImage(), L"img/app_logo.png");
}

// Purpose: the user's outer pictures (logo, button pictures, icon), which any process of the user can replace, are never decoded by an elevated window: it does not even look in their folder and shows its own; without rights they are used.
TEST_F(WindowPagesTest, OuterPicturesAreNotUsedWhenElevated) {
  config_.config.use_outer_resource = true;
  config_.config.config.app_id = "com.demo.game";
  config_.config.config.auto_authorize = 1;
  const fs::path outer = fs::path(recorder_.res_dir) / L"com.demo.game";
  fs::create_directories(outer / L"img");
  std::ofstream(outer / L"img" / L"app_logo.png", std::ios::binary) << SkinPicture("img/sdk_cvn.png");
  std::ofstream(outer / L"img" / L"main_app_btn_normal.png", std::ios::binary) << SkinPicture("img/main_btn_hover.png");
  std::ofstream(outer / L"app.ico", std::ios::binary) << "not an icon";
  size_t asked = 0;
  WindowServices services = recorder_.Services();
  services.installer_res_dir = [&] {
    ++asked;
    return recorder_.res_dir;
  };
  services_.reset();
  services_.emplace(g_window_services.Override(services));
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "without rights");
    auto seam = base::UserRightsSeams::Elevated().Override([elevated] { return elevated; });
    asked = 0;
    Open();
    window_->ShowStartUI();
    const auto* install = static_cast<CButtonUI*>(Find(L"install_btn"));
    if (elevated) {
      EXPECT_EQ(asked, 0u);
      EXPECT_EQ(Find(L"app_label")->GetBkImage(), L"img/app_logo.png");
      EXPECT_EQ(install->GetNormalImage(), L"img/main_app_btn_normal.png");
    } else {
      EXPECT_GT(asked, 0u);
      EXPECT_EQ(fs::path(Find(L"app_label")->GetBkImage()), outer / L"img" / L"app_logo.png");
      EXPECT_EQ(fs::path(install->GetNormalImage()), outer / L"img" / L"main_app_btn_normal.png");
    }
    window_.reset();
  }
}

// Purpose: the window sets the app logo before it fills in the disk-space line (seen from the logo's
// question for the outer resource folder).
TEST_F(WindowPagesTest, AppLogoIsSetBeforeTheDiskSpaceLine) {
  auto user = base::UserRightsSeams::Elevated().Override([] { return false; });
  config_.config.use_outer_resource = true;
  config_.config.config.app_id = "com.demo.game";
  config_.config.disk_space_required = 1000;
  std::optional<std::wstring> space_line_at_logo;
  WindowServices services = recorder_.Services();
  services.installer_res_dir = [&] {
    if (window_ && !space_line_at_logo) space_line_at_logo = Find(L"need_space_label")->GetText();
    return recorder_.res_dir;
  };
  services_.reset();
  services_.emplace(g_window_services.Override(services));
  Open(false, false);
  ASSERT_TRUE(space_line_at_logo.has_value());
  EXPECT_EQ(*space_line_at_logo, L"");
  EXPECT_EQ(Find(L"need_space_label")->GetText().rfind(L"所需剩余空间", 0), 0u);
}

// Purpose: the default report services carry clicks and card exposures to the reporter with their keys.
TEST(WindowPagesReports, ClicksAndExposuresReachTheReporter) {
  ScopedConfig config;
  config.config.authorize_option_on = true;
  test::ReportCapture capture;
  ReportWindowClick("custom_install_card", "desktop_link_option", {{"setup", "enable"}});
  const auto clicks = capture.events("dt_clck");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].params.at("card_id"), "custom_install_card");
  EXPECT_EQ(clicks[0].params.at("element_id"), "desktop_link_option");
  EXPECT_EQ(clicks[0].params.at("setup"), "enable");
  EXPECT_EQ(clicks[0].params.at("page_id"), "popup_install");

  ReportWindowCardExposure("install_start_card", true, true);
  const auto shown = capture.events("dt_imp");
  std::vector<std::string> elements;
  for (const auto& e : shown) elements.push_back(e.params.at("element_id"));
  EXPECT_EQ(elements, (std::vector<std::string>{"close_btn", "mini_btn", "install_btn", "authorize_option",
                                                "terms_label", "expand_btn"}));
  EXPECT_EQ(shown[3].params.at("setup"), "enable");
  EXPECT_EQ(shown[0].params.at("legacy"), "1");
  ReportWindowCardExposure("custom_install_card", false, false);
  EXPECT_EQ(capture.events("dt_imp_end").size(), 4u);

  // The window's close hands the card's own flag to the end exposures.
  WindowServices::Process().report_card_exposure_end("install_complete_card", true);
  const auto ended = capture.events("dt_imp_end");
  ASSERT_EQ(ended.size(), 4u + 3u);
  for (size_t i = 4; i < ended.size(); ++i) {
    EXPECT_EQ(ended[i].params.at("card_id"), "install_complete_card");
    EXPECT_EQ(ended[i].params.at("legacy"), "1");
  }
}

// A folder of the test's own at the root of the system drive, removed afterwards.
class DriveRootScratch {
 public:
  explicit DriveRootScratch(const std::wstring& tag) {
    wchar_t windows[MAX_PATH + 1] = {};
    ::GetWindowsDirectoryW(windows, MAX_PATH + 1);
    path_ = fs::path(windows).root_path() / (L"corvane-test-" + tag + L"-" + test::NewGuidText());
    fs::create_directories(path_);
  }
  ~DriveRootScratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Drives the system folder dialog from inside its own message loop as a user would: opens each
// folder on the path in its tree by the name the tree shows and clicks the last one, then presses
// OK once the tree has reported that folder selected, or Cancel when it has not.
struct FolderDialogDriver {
  static constexpr UINT kDrive = WM_APP + 7;
  // Names the tree shows for each folder on the way to the target, from the desktop down.
  static inline std::vector<std::wstring> names;
  static inline int activations = 0;
  static inline WNDPROC dialog_proc = nullptr;
  // Text of the item the tree last reported selected, and of its parent.
  static inline std::wstring selected, selected_parent;

  // The name a folder's parent gives it, which is what the dialog's tree shows.
  static std::vector<std::wstring> NamesOnTheWay(const std::wstring& path) {
    std::vector<std::wstring> out;
    PIDLIST_ABSOLUTE full = nullptr;
    if (FAILED(::SHParseDisplayName(path.c_str(), nullptr, &full, 0, nullptr))) return out;
    for (auto id = reinterpret_cast<LPCITEMIDLIST>(full); id->mkid.cb;
         id = reinterpret_cast<LPCITEMIDLIST>(reinterpret_cast<const BYTE*>(id) + id->mkid.cb)) {
      // The list up to and including this folder.
      const size_t size = reinterpret_cast<const BYTE*>(id) - reinterpret_cast<const BYTE*>(full) + id->mkid.cb;
      std::string prefix(reinterpret_cast<const char*>(full), size);
      prefix.append(2, '\0');
      IShellFolder* parent = nullptr;
      PCUITEMID_CHILD last = nullptr;
      STRRET name{};
      std::wstring text;
      if (SUCCEEDED(::SHBindToParent(reinterpret_cast<PCIDLIST_ABSOLUTE>(prefix.data()), IID_IShellFolder,
                                     reinterpret_cast<void**>(&parent), &last))) {
        if (SUCCEEDED(parent->GetDisplayNameOf(last, SHGDN_NORMAL, &name)) && name.uType == STRRET_WSTR) {
          text = name.pOleStr;
          ::CoTaskMemFree(name.pOleStr);
        }
        parent->Release();
      }
      out.push_back(text);
    }
    ::CoTaskMemFree(full);
    return out;
  }
  static std::wstring ItemText(HWND tree, HTREEITEM handle) {
    wchar_t text[MAX_PATH] = {};
    TVITEMW item{};
    item.mask = TVIF_TEXT;
    item.hItem = handle;
    item.pszText = text;
    item.cchTextMax = MAX_PATH;
    return handle && TreeView_GetItem(tree, &item) ? text : L"";
  }
  static HTREEITEM Child(HWND tree, HTREEITEM parent, const std::wstring& name) {
    for (HTREEITEM item = TreeView_GetChild(tree, parent); item; item = TreeView_GetNextSibling(tree, item)) {
      if (ItemText(tree, item) == name) return item;
    }
    return nullptr;
  }
  static void Drive(HWND dialog) {
    HWND tree = ::FindWindowExW(dialog, nullptr, WC_TREEVIEWW, nullptr);
    // The tree's root is the desktop; each opening fills the folder's children before it returns.
    HTREEITEM item = tree ? TreeView_GetRoot(tree) : nullptr;
    for (const std::wstring& name : names) {
      if (!item) break;
      TreeView_Expand(tree, item, TVE_EXPAND);
      item = Child(tree, item, name);
    }
    // The selection notice reaches the dialog inside this call.
    if (item) TreeView_SelectItem(tree, item);
    const bool picked = item && selected == names.back();
    ::PostMessageW(dialog, WM_COMMAND, picked ? IDOK : IDCANCEL, 0);
  }
  static LRESULT CALLBACK Proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kDrive) {
      Drive(dialog);
      return 0;
    }
    const WNDPROC proc = dialog_proc;
    if (message == WM_NCDESTROY) ::SetWindowLongPtrW(dialog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
    const LRESULT result = ::CallWindowProcW(proc, dialog, message, wparam, lparam);
    // The tree's selection notice is where the dialog takes its answer from.
    const auto* header = reinterpret_cast<const NMHDR*>(lparam);
    if (message == WM_NOTIFY && (header->code == TVN_SELCHANGEDW || header->code == TVN_SELCHANGEDA)) {
      const HTREEITEM item = reinterpret_cast<const NMTREEVIEWW*>(lparam)->itemNew.hItem;
      selected = ItemText(header->hwndFrom, item);
      selected_parent = ItemText(header->hwndFrom, TreeView_GetParent(header->hwndFrom, item));
    }
    return result;
  }
  static LRESULT CALLBACK Hook(int code, WPARAM wparam, LPARAM lparam) {
    wchar_t cls[32] = {};
    HWND window = reinterpret_cast<HWND>(wparam);
    if (code == HCBT_ACTIVATE && ::GetClassNameW(window, cls, 32) && std::wstring(cls) == L"#32770" &&
        activations++ == 0) {
      dialog_proc = reinterpret_cast<WNDPROC>(
          ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FolderDialogDriver::Proc)));
      ::PostMessageW(window, kDrive, 0, 0);
    }
    return ::CallNextHookEx(nullptr, code, wparam, lparam);
  }
};

// Purpose: the system folder dialog opens on the browse click, and the folder it returns goes into the edit.
TEST_F(WindowPagesTest, SystemFolderDialog) {
  auto services = recorder_.Services();
  services.pick_folder = [](HWND owner) { return BrowseForFolder(owner); };
  auto scoped = g_window_services.Override(services);
  // The dialog's tree lists every folder beside the ones on the path; under the drive root there
  // are few, and no other test adds or removes them while the dialog is open.
  DriveRootScratch own(L"pick");
  const std::wstring target = (own.path() / L"Picked").wstring();
  fs::create_directories(target);
  Open();
  ASSERT_TRUE(ui::Click(*window_, L"expand_btn"));
  FolderDialogDriver::names = FolderDialogDriver::NamesOnTheWay(target);
  ASSERT_EQ(FolderDialogDriver::names.size(), 4u);  // computer, drive, own folder, picked folder
  ASSERT_EQ(FolderDialogDriver::names.back(), L"Picked");
  FolderDialogDriver::activations = 0;
  FolderDialogDriver::selected.clear();
  FolderDialogDriver::selected_parent.clear();
  HHOOK hook = ::SetWindowsHookExW(WH_CBT, &FolderDialogDriver::Hook, nullptr, ::GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  const bool clicked = ui::Click(*window_, L"browse_btn");
  ::UnhookWindowsHookEx(hook);
  ASSERT_TRUE(clicked);
  EXPECT_GE(FolderDialogDriver::activations, 1);
  EXPECT_EQ(FolderDialogDriver::selected, L"Picked");
  EXPECT_EQ(FolderDialogDriver::selected_parent, own.path().filename().wstring());
  EXPECT_EQ(fs::path(Find(L"install_path_edit")->GetText()), fs::path(target) / L"Corvane");
}

// What the desktop's shell was asked to run for a folder choice, read back as the chooser reads
// it: the program the command processor starts, and the chooser's options through the
// installer's own option parser.
struct ChooserRequest {
  std::wstring exe;
  std::wstring channel;
  uint64_t owner = 0;
  std::wstring options;  // the command's text after the program, as given
};

std::optional<ChooserRequest> ReadChooserCommand(const std::wstring& parameters) {
  const std::wstring start = L"start \"\" ";
  const size_t at = parameters.find(start);
  if (at == std::wstring::npos) return std::nullopt;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(parameters.substr(at + start.size()).c_str(), &count);
  if (!argv) return std::nullopt;
  std::vector<std::wstring> arguments(argv, argv + count);
  ::LocalFree(argv);
  const GConfig parsed(arguments);
  if (arguments.empty() || !parsed.cmd_parser.exist(kFolderChooserOption)) return std::nullopt;
  // The program is quoted, and a path holds no quote.
  const size_t closing = parameters.find(L'"', at + start.size() + 1);
  return ChooserRequest{arguments[0], parsed.cmd_parser.get<std::wstring>(kFolderChooserOption),
                        parsed.cmd_parser.get<uint64_t>(kFolderChooserOwnerOption),
                        closing == std::wstring::npos ? L"" : parameters.substr(closing + 1)};
}

// An elevated process whose desktop shell, asked for the chooser, plays it on a thread of its
// own (`play`), as the chooser's process would run beside the window.
class PlayedChooser {
 public:
  using Play = std::function<void(const ChooserRequest&)>;
  explicit PlayedChooser(Play play, HRESULT answer = S_OK) : play_(std::move(play)), answer_(answer) {}
  ~PlayedChooser() { Join(); }
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(lock_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }
  std::vector<DesktopStartRequest> Asked() {
    std::lock_guard guard(lock_);
    return asked_;
  }

 private:
  Play play_;
  HRESULT answer_;
  std::mutex lock_;
  std::vector<DesktopStartRequest> asked_;
  std::vector<std::thread> threads_;
  base::Seam<std::function<bool()>>::ScopedOverride elevated_ =
      DesktopStartSeams::Elevated().Override([] { return true; });
  base::Seam<std::function<HRESULT(const DesktopStartRequest&)>>::ScopedOverride shell_ =
      DesktopStartSeams::ThroughShell().Override([this](const DesktopStartRequest& request) {
        std::lock_guard guard(lock_);
        asked_.push_back(request);
        if (answer_ == S_OK) {
          if (auto chooser = ReadChooserCommand(request.parameters)) threads_.emplace_back(play_, *chooser);
        }
        return answer_;
      });
};

// Counts the dialogs this thread activates, and cancels each so that none waits for a person.
struct DialogSpy {
  static inline int activations = 0;
  static LRESULT CALLBACK Hook(int code, WPARAM wparam, LPARAM lparam) {
    wchar_t cls[32] = {};
    const HWND window = reinterpret_cast<HWND>(wparam);
    if (code == HCBT_ACTIVATE && ::GetClassNameW(window, cls, 32) && std::wstring(cls) == L"#32770") {
      ++activations;
      ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    }
    return ::CallNextHookEx(nullptr, code, wparam, lparam);
  }
  DialogSpy() : hook(::SetWindowsHookExW(WH_CBT, &DialogSpy::Hook, nullptr, ::GetCurrentThreadId())) {
    activations = 0;
  }
  ~DialogSpy() {
    if (hook) ::UnhookWindowsHookEx(hook);
  }
  DialogSpy(const DialogSpy&) = delete;
  DialogSpy& operator=(const DialogSpy&) = delete;
  HHOOK hook;
};

// Purpose: elevated, the browse click shows no dialog in this process: the desktop's shell is asked for this
// program's chooser run (with the invoker's rights, owned by the window, hidden command processor), the window
// waits disabled, and the path the chooser hands back is judged as any choice: taken, or refused with its box.
TEST_F(WindowPagesTest, ElevatedChoiceComesFromTheDesktopUser) {
  auto services = recorder_.Services();
  services.pick_folder = WindowServices::Process().pick_folder;
  auto scoped = g_window_services.Override(services);
  const fs::path apps = dir_.path() / L"Apps";
  const fs::path link = dir_.path() / L"Link";
  fs::create_directories(apps);
  fs::create_directories(link);
  auto as_link = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
    return fs::path(path).lexically_normal() == link.lexically_normal() ? reported | FILE_ATTRIBUTE_REPARSE_POINT
                                                                        : reported;
  });
  test::RecordingFolders folders;
  folders.elevated = true;
  std::wstring answer;
  std::mutex lock;
  std::vector<DWORD> dialog_threads;
  std::vector<bool> owner_enabled;
  auto dialog = FolderChooserSeams::Dialog().Override([&](HWND owner) {
    std::lock_guard guard(lock);
    dialog_threads.push_back(::GetCurrentThreadId());
    owner_enabled.push_back(owner && ::IsWindowEnabled(owner));
    return answer;
  });
  std::vector<DWORD> chooser_results;
  PlayedChooser chooser([&](const ChooserRequest& request) {
    const DWORD result = RunFolderChooser(request.channel, request.owner);
    std::lock_guard guard(lock);
    chooser_results.push_back(result);
  });
  const struct {
    fs::path picked;
    bool taken;
  } cases[] = {{apps, true}, {link / L"Apps", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picked.string());
    answer = c.picked.wstring();
    recorder_.ntfs = {{static_cast<wchar_t>(::towupper(answer[0])), true}};
    recorder_.boxes.clear();
    dialog_threads.clear();
    owner_enabled.clear();
    chooser_results.clear();
    Open();
    ASSERT_TRUE(ui::Click(*window_, L"expand_btn"));
    const std::wstring before = Find(L"install_path_edit")->GetText();
    const size_t asked_before = chooser.Asked().size();
    {
      DialogSpy spy;
      ASSERT_TRUE(ui::Click(*window_, L"browse_btn"));
      EXPECT_EQ(DialogSpy::activations, 0);
    }
    chooser.Join();
    const auto asked = chooser.Asked();
    ASSERT_EQ(asked.size(), asked_before + 1);
    const DesktopStartRequest& request = asked.back();
    EXPECT_EQ(fs::path(request.file), fs::path(SystemProgramPath(L"cmd.exe")));
    EXPECT_NE(request.parameters.find(L"set __COMPAT_LAYER=RunAsInvoker&& start \"\" "), std::wstring::npos)
        << Narrow(request.parameters);
    EXPECT_EQ(request.show, SW_HIDE);
    const auto read = ReadChooserCommand(request.parameters);
    ASSERT_TRUE(read.has_value()) << Narrow(request.parameters);
    EXPECT_EQ(read->exe, GetExePath());
    EXPECT_EQ(read->owner, reinterpret_cast<uintptr_t>(window_->GetHWND()));
    // The dialog came up on the chooser's side only, while the window took no input.
    ASSERT_EQ(dialog_threads.size(), 1u);
    EXPECT_NE(dialog_threads[0], ::GetCurrentThreadId());
    EXPECT_EQ(owner_enabled, std::vector<bool>{false});
    EXPECT_TRUE(::IsWindowEnabled(window_->GetHWND()));
    EXPECT_EQ(chooser_results, std::vector<DWORD>{0});
    if (c.taken) {
      EXPECT_TRUE(recorder_.boxes.empty());
      EXPECT_EQ(Find(L"install_path_edit")->GetText(), (apps / L"Corvane").wstring());
      EXPECT_EQ(window_->chosen_folder(), (apps / L"Corvane").wstring());
    } else {
      ASSERT_EQ(recorder_.boxes.size(), 1u);
      EXPECT_EQ(recorder_.boxes[0].card_id, "folder_refused_tip_card");
      EXPECT_EQ(Find(L"install_path_edit")->GetText(), before);
      EXPECT_EQ(window_->chosen_folder(), config_.config.install_dir);
    }
  }
  EXPECT_FALSE(fs::exists(link / L"Apps"));
}

// A top-level window of this thread to own the choice, destroyed by a WM_CLOSE.
struct OwnerWindow {
  OwnerWindow()
      : hwnd(::CreateWindowExW(0, L"STATIC", L"owner", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                               nullptr)) {}
  ~OwnerWindow() {
    if (::IsWindow(hwnd)) ::DestroyWindow(hwnd);
  }
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;
  HWND hwnd;
};

// Writes `bytes` as the chooser's one answer on the window's pipe.
DWORD WriteAnswer(const ChooserRequest& request, const std::string& bytes) {
  const base::ScopedHandle pipe(::CreateFileW((L"\\\\.\\pipe\\" + request.channel).c_str(), FILE_WRITE_DATA, 0,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
  if (!pipe) return ::GetLastError();
  DWORD written = 0;
  if (!bytes.empty() && !::WriteFile(pipe.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
    return ::GetLastError();
  }
  return 0;
}

std::string Units(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// Runs `act` once on this thread from inside whichever message loop turns next (a thread timer),
// as a record or a message reaching the window would.
struct RunInsideTheLoop {
  explicit RunInsideTheLoop(std::function<void()> act) {
    act_ = std::move(act);
    timer_ = ::SetTimer(nullptr, 0, 10, &RunInsideTheLoop::Tick);
  }
  ~RunInsideTheLoop() {
    if (act_) ::KillTimer(nullptr, timer_);
    act_ = nullptr;
  }
  RunInsideTheLoop(const RunInsideTheLoop&) = delete;
  RunInsideTheLoop& operator=(const RunInsideTheLoop&) = delete;

 private:
  static void CALLBACK Tick(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    if (auto act = std::exchange(act_, nullptr)) act();
  }
  static inline std::function<void()> act_;
  UINT_PTR timer_ = 0;
};

// Purpose: elevated, a box the window shows while the chooser is out (a check's time-out, a local program's message)
// leaves the window disabled when it closes, so that no second choice and no install can start under the first; the
// window takes input again once the choice is back, and the choice is taken.
TEST_F(WindowPagesTest, BoxDuringTheChoiceKeepsTheWindowDisabled) {
  box_test::BoxRecorder boxes;
  auto box_services = g_box_services.Override(boxes.Services());
  auto services = recorder_.Services();
  services.pick_folder = WindowServices::Process().pick_folder;
  services.message_box = WindowServices::Process().message_box;
  auto scoped = g_window_services.Override(services);
  const fs::path apps = dir_.path() / L"Apps";
  fs::create_directories(apps);
  recorder_.ntfs = {{static_cast<wchar_t>(::towupper(apps.wstring()[0])), true}};
  test::RecordingFolders folders;
  folders.elevated = true;
  // The chooser connects only once the box has gone: a loaded machine may take its time showing it.
  auto connect_wait = FolderChooserSeams::ConnectWait().Override(std::chrono::milliseconds(120000));
  // The answer comes once the window's box has come and gone.
  const auto box_gone = std::make_shared<base::ScopedHandle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  PlayedChooser chooser([box_gone, apps](const ChooserRequest& request) {
    EXPECT_EQ(::WaitForSingleObject(box_gone->get(), 60000), WAIT_OBJECT_0);
    EXPECT_EQ(WriteAnswer(request, Units(apps.wstring() + L'\0')), 0u);
  });
  Open();
  ASSERT_TRUE(ui::Click(*window_, L"expand_btn"));
  const HWND hwnd = window_->GetHWND();
  std::optional<bool> enabled_in_box, enabled_after_box;
  {
    RunInsideTheLoop during_the_wait([&] {
      box_test::Responder close_box(L"corvane_install_messagebox", [&](WindowImplBase& box, HWND) {
        enabled_in_box = ::IsWindowEnabled(hwnd) != FALSE;
        box.Close(IDOK);
      });
      window_->ShowBox(window_->Box("check_timeout_card", L"安装建议", L"检测超时", L"确定"));
      enabled_after_box = ::IsWindowEnabled(hwnd) != FALSE;
      ::SetEvent(box_gone->get());
    });
    ASSERT_TRUE(ui::Click(*window_, L"browse_btn"));
  }
  chooser.Join();
  EXPECT_EQ(enabled_in_box, std::optional<bool>(false));
  EXPECT_EQ(enabled_after_box, std::optional<bool>(false));
  EXPECT_TRUE(::IsWindowEnabled(hwnd));
  EXPECT_EQ(std::count(boxes.events.begin(), boxes.events.end(), "shown:check_timeout_card:custom_install_card"), 1);
  EXPECT_EQ(window_->chosen_folder(), (apps / L"Corvane").wstring());
}

// Purpose: the window's messages go on while the choice is out; once the install has started meanwhile (and read the
// folder), the choice's answer is not taken: the card and the install keep one folder.
TEST_F(WindowPagesTest, ChoiceAfterTheInstallStartedIsNotTaken) {
  config_.config.config.auto_authorize = 1;
  const fs::path apps = dir_.path() / L"Apps";
  fs::create_directories(apps);
  auto services = recorder_.Services();
  services.pick_folder = [&](HWND) -> std::optional<std::wstring> {
    EXPECT_TRUE(ui::Click(*window_, L"install_btn"));
    return apps.wstring();
  };
  auto scoped = g_window_services.Override(services);
  Open(true);
  ASSERT_TRUE(ui::Click(*window_, L"expand_btn"));
  const std::wstring before = Find(L"install_path_edit")->GetText();
  ASSERT_TRUE(ui::Click(*window_, L"browse_btn"));
  EXPECT_EQ(window_->current_card(), "installing_card");
  EXPECT_EQ(config_.config.install_dir, before);
  EXPECT_EQ(Find(L"install_path_edit")->GetText(), before);
  EXPECT_NE(window_->chosen_folder(), (apps / L"Corvane").wstring());
  EXPECT_TRUE(recorder_.boxes.empty());
  window_->Exit();
  EXPECT_TRUE(recorder_.WaitFor("main_returned"));
  EXPECT_TRUE(RunEnded(*window_));
}

// Purpose: what comes back from the chooser is one bounded, closed text or nothing, and every way the chooser can
// fail to answer ends the wait (the chooser's end at once, no chooser after the connection bound, the window's close,
// a shell that does not start it) with no folder: no answer at all (for the window to tell) except where the window
// itself went; not elevated, the dialog shows here and no chooser is started.
TEST(FolderChooser, AnswerBoundsAndEnds) {
  const std::wstring folder = L"C:\\Games";
  const std::string closed = Units(folder + L'\0');
  // Ends the silent chooser's connection once the window's wait is over.
  const base::ScopedHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const struct Case {
    const char* what;
    std::function<void(const ChooserRequest&)> play;
    HRESULT shell;
    std::optional<std::wstring> expected;  // nothing: no answer, which the window tells the person
  } cases[] = {
      {"one closed path", [&](const ChooserRequest& r) { WriteAnswer(r, closed); }, S_OK, folder},
      {"cancelled", [](const ChooserRequest& r) { WriteAnswer(r, Units(std::wstring(1, L'\0'))); }, S_OK, L""},
      {"longer than a path",
       [](const ChooserRequest& r) { WriteAnswer(r, Units(L"C:\\" + std::wstring(MAX_PATH, L'a') + L'\0')); }, S_OK,
       std::nullopt},
      {"not closed", [&](const ChooserRequest& r) { WriteAnswer(r, Units(folder)); }, S_OK, std::nullopt},
      {"a NUL inside", [](const ChooserRequest& r) { WriteAnswer(r, Units(std::wstring(L"C:\\a\0\\b\0", 8))); }, S_OK,
       std::nullopt},
      {"odd length", [&](const ChooserRequest& r) { WriteAnswer(r, closed + "x"); }, S_OK, std::nullopt},
      {"ends without an answer", [](const ChooserRequest& r) { WriteAnswer(r, ""); }, S_OK, std::nullopt},
      {"ends while the dialog is out", [](const ChooserRequest& r) {
         const base::ScopedHandle pipe(::CreateFileW((L"\\\\.\\pipe\\" + r.channel).c_str(), FILE_WRITE_DATA, 0,
                                                     nullptr, OPEN_EXISTING, 0, nullptr));
         ::Sleep(500);  // the window's read is out when this run ends
       }, S_OK, std::nullopt},
      {"never connects", [](const ChooserRequest&) {}, S_OK, std::nullopt},
      {"the window closes", [&](const ChooserRequest& r) {
         const base::ScopedHandle pipe(::CreateFileW((L"\\\\.\\pipe\\" + r.channel).c_str(), FILE_WRITE_DATA, 0,
                                                     nullptr, OPEN_EXISTING, 0, nullptr));
         ::PostMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(r.owner)), WM_CLOSE, 0, 0);
         ::WaitForSingleObject(release.get(), 30000);  // connected and silent until the window's wait has ended
       }, S_OK, L""},
      {"the shell does not start it", [](const ChooserRequest&) {}, E_FAIL, std::nullopt},
  };
  auto connect_wait = FolderChooserSeams::ConnectWait().Override(std::chrono::milliseconds(2000));
  auto choice_wait = FolderChooserSeams::ChoiceWait().Override(std::chrono::milliseconds(60000));
  int dialogs = 0;
  auto dialog = FolderChooserSeams::Dialog().Override([&](HWND) {
    ++dialogs;
    return std::wstring(L"C:\\Here");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerWindow owner;
    ASSERT_NE(owner.hwnd, nullptr);
    ::ResetEvent(release.get());
    PlayedChooser chooser(c.play, c.shell);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PickFolder(owner.hwnd), c.expected);
    // Every end comes at the connection bound at the latest: none waits for the choice's bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10000));
    ::SetEvent(release.get());
    chooser.Join();
    EXPECT_EQ(chooser.Asked().size(), 1u);
  }
  EXPECT_EQ(dialogs, 0);

  // Not elevated: the dialog here, owned by the window; the shell is not asked.
  auto not_elevated = DesktopStartSeams::Elevated().Override([] { return false; });
  int shell_asked = 0;
  auto shell = DesktopStartSeams::ThroughShell().Override([&](const DesktopStartRequest&) {
    ++shell_asked;
    return S_OK;
  });
  OwnerWindow owner;
  EXPECT_EQ(PickFolder(owner.hwnd), L"C:\\Here");
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(shell_asked, 0);
}

// Purpose: while the desktop's shell is asked to start the chooser, the window's messages go on (a message sent to
// it is answered within the wait), and the window's close ends that wait at once with nothing to tell.
TEST(FolderChooser, ShellWaitKeepsTheWindowAnswering) {
  auto elevated = DesktopStartSeams::Elevated().Override([] { return true; });
  auto shell_wait = DesktopStartSeams::ShellWait().Override(std::chrono::milliseconds(30000));
  // Shared with the shell's call, which runs on a thread of its own and may outlive a wait.
  struct Shared {
    base::ScopedHandle release{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    base::ScopedHandle finished{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<bool> answered{false};
  };
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "the window closes" : "a message is sent");
    auto shared = std::make_shared<Shared>();
    OwnerWindow owner;
    ASSERT_NE(owner.hwnd, nullptr);
    const HWND window = owner.hwnd;
    auto shell = DesktopStartSeams::ThroughShell().Override([shared, window, close](const DesktopStartRequest&) {
      if (close) {
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        ::WaitForSingleObject(shared->release.get(), 30000);
      } else {
        DWORD_PTR result = 0;
        shared->answered = ::SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result) != 0;
      }
      ::SetEvent(shared->finished.get());
      return E_FAIL;
    });
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::wstring> picked = PickFolder(owner.hwnd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15000));
    if (close) {
      EXPECT_EQ(picked, std::optional<std::wstring>(L""));
      EXPECT_FALSE(::IsWindow(window));
    } else {
      EXPECT_FALSE(picked.has_value());
      EXPECT_TRUE(shared->answered);
    }
    ::SetEvent(shared->release.get());
    EXPECT_EQ(::WaitForSingleObject(shared->finished.get(), 30000), WAIT_OBJECT_0);
  }
}

// Purpose: the chooser run shows the dialog only when it holds no more than the desktop's shell: not elevated, or
// elevated beside a shell that is elevated too and runs as the same user (no split token; Wine). Elevated beside a
// shell that is not, or that runs as another user (a standard user's desktop, an administrator's password typed at
// the prompt), or with its own token or (elevated) the shell's unreadable, it shows nothing, does not reach the pipe
// and ends with ERROR_ACCESS_DENIED.
TEST(FolderChooser, ChooserRunHoldsNoMoreThanTheShell) {
  enum Token { kNotElevated, kElevated, kElevatedOtherUser, kUnreadable };
  const char* const names[] = {"not elevated", "elevated", "elevated, another user", "unreadable"};
  std::wstring own_user;
  ASSERT_TRUE(ReadProcessTokenUser(::GetCurrentProcess(), &own_user)) << ::GetLastError();
  auto own_reader = [](Token token) {
    return std::function<BOOL(TOKEN_ELEVATION*)>([token](TOKEN_ELEVATION* elevation) -> BOOL {
      if (token == kUnreadable) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      elevation->TokenIsElevated = token == kNotElevated ? 0 : 1;
      return TRUE;
    });
  };
  auto shell_reader = [&own_user](Token token) {
    return std::function<BOOL(DesktopShellToken*)>([token, own_user](DesktopShellToken* shell) -> BOOL {
      if (token == kUnreadable) {
        ::SetLastError(ERROR_NOT_FOUND);
        return FALSE;
      }
      shell->elevation.TokenIsElevated = token == kNotElevated ? 0 : 1;
      shell->user = token == kElevatedOtherUser ? L"S-1-5-21-1-2-3-1001" : own_user;
      return TRUE;
    });
  };
  int dialogs = 0;
  auto dialog = FolderChooserSeams::Dialog().Override([&](HWND) {
    ++dialogs;
    return std::wstring(L"C:\\Here");
  });
  for (const Token own : {kNotElevated, kElevated, kUnreadable}) {
    for (const Token shell : {kNotElevated, kElevated, kElevatedOtherUser, kUnreadable}) {
      SCOPED_TRACE(std::string("chooser ") + names[own] + ", shell " + names[shell]);
      const bool shown = own == kNotElevated || (own == kElevated && shell == kElevated);
      auto own_seam = ElevationSeams::ReadTokenElevation().Override(own_reader(own));
      auto shell_seam = FolderChooserSeams::ShellToken().Override(shell_reader(shell));
      const std::wstring channel = L"CorvaneFolderChoice-" + Utf8ToWide(NewGuidString());
      const base::ScopedHandle pipe(::CreateNamedPipeW((L"\\\\.\\pipe\\" + channel).c_str(),
                                                       PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0,
                                                       4096, 0, nullptr));
      ASSERT_TRUE(pipe);
      dialogs = 0;
      EXPECT_EQ(RunFolderChooser(channel, 0), shown ? 0u : static_cast<DWORD>(ERROR_ACCESS_DENIED));
      EXPECT_EQ(dialogs, shown ? 1 : 0);
      if (!shown) {
        // No client ever came: the pipe still waits for its first.
        const base::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        EXPECT_FALSE(::ConnectNamedPipe(pipe.get(), &overlapped));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ::CancelIoEx(pipe.get(), &overlapped);
        ::WaitForSingleObject(event.get(), 5000);
      }
    }
  }
}

// Purpose: elevated, every way the chooser fails to hand back a folder (the shell does not start it or does not
// answer, it never connects, it ends without an answer, it refuses to show the dialog beside a shell that is not
// elevated) ends in the window's box saying the folder dialog could not be opened, and the card keeps its folder; a
// cancel shows nothing.
TEST_F(WindowPagesTest, ChooserThatFailsSaysSo) {
  auto services = recorder_.Services();
  services.pick_folder = WindowServices::Process().pick_folder;
  auto scoped = g_window_services.Override(services);
  // Long enough for a loaded machine to run the played chooser of a cancel; the failures wait them out.
  auto connect_wait = FolderChooserSeams::ConnectWait().Override(std::chrono::milliseconds(3000));
  auto shell_wait = DesktopStartSeams::ShellWait().Override(std::chrono::milliseconds(5000));
  auto shell_not_elevated = FolderChooserSeams::ShellToken().Override([](DesktopShellToken* shell) {
    shell->elevation.TokenIsElevated = 0;
    return TRUE;
  });
  auto own_elevated = ElevationSeams::ReadTokenElevation().Override([](TOKEN_ELEVATION* elevation) {
    elevation->TokenIsElevated = 1;
    return TRUE;
  });
  int dialogs = 0;
  auto dialog = FolderChooserSeams::Dialog().Override([&](HWND) {
    ++dialogs;
    return std::wstring(L"C:\\Here");
  });
  // Ends a shell that does not answer once the window has stopped waiting for it.
  const auto release = std::make_shared<base::ScopedHandle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<DWORD> run_results;
  const struct {
    const char* what;
    std::function<void(const ChooserRequest&)> play;
    HRESULT shell;
    bool hung_shell;
    bool box;
  } cases[] = {
      {"the shell does not start it", [](const ChooserRequest&) {}, E_FAIL, false, true},
      {"the shell does not answer", [](const ChooserRequest&) {}, S_OK, true, true},
      {"never connects", [](const ChooserRequest&) {}, S_OK, false, true},
      {"ends without an answer", [](const ChooserRequest& r) { WriteAnswer(r, ""); }, S_OK, false, true},
      {"refuses to show the dialog",
       [&](const ChooserRequest& r) { run_results.push_back(RunFolderChooser(r.channel, r.owner)); }, S_OK, false,
       true},
      {"cancelled", [](const ChooserRequest& r) { WriteAnswer(r, Units(std::wstring(1, L'\0'))); }, S_OK, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.boxes.clear();
    Open();
    ASSERT_TRUE(ui::Click(*window_, L"expand_btn"));
    const std::wstring before = Find(L"install_path_edit")->GetText();
    PlayedChooser chooser(c.play, c.shell);
    std::optional<base::Seam<std::function<HRESULT(const DesktopStartRequest&)>>::ScopedOverride> hung;
    if (c.hung_shell) {
      hung.emplace(DesktopStartSeams::ThroughShell().Override([release](const DesktopStartRequest&) {
        ::WaitForSingleObject(release->get(), 30000);
        return S_OK;
      }));
    }
    ASSERT_TRUE(ui::Click(*window_, L"browse_btn"));
    ::SetEvent(release->get());
    chooser.Join();
    if (c.box) {
      ASSERT_EQ(recorder_.boxes.size(), 1u);
      EXPECT_EQ(recorder_.boxes[0].card_id, "folder_dialog_tip_card");
      EXPECT_EQ(recorder_.boxes[0].title, L"安装建议");
      EXPECT_EQ(recorder_.boxes[0].content, L"无法打开选择文件夹的窗口，请稍后重试");
      EXPECT_EQ(recorder_.boxes[0].confirm, L"确定");
      EXPECT_TRUE(recorder_.boxes[0].cancel.empty());
    } else {
      EXPECT_TRUE(recorder_.boxes.empty());
    }
    EXPECT_EQ(Find(L"install_path_edit")->GetText(), before);
    EXPECT_EQ(window_->chosen_folder(), config_.config.install_dir);
    ::ResetEvent(release->get());
  }
  EXPECT_EQ(dialogs, 0);
  EXPECT_EQ(run_results, std::vector<DWORD>{ERROR_ACCESS_DENIED});
}

// The visible dialog of process `pid`, or null.
HWND DialogOf(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } search{pid, nullptr};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner_pid = 0;
        wchar_t cls[32] = {};
        ::GetWindowThreadProcessId(window, &owner_pid);
        if (owner_pid == s->pid && ::IsWindowVisible(window) && ::GetClassNameW(window, cls, 32) &&
            std::wstring(cls) == L"#32770") {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Purpose: the installer's own chooser run, started with the options the window hands the shell, shows the dialog
// owned by the window, and the folder it returns (the tree's root, the desktop) comes back over the window's pipe;
// the run ends with 0.
TEST(FolderChooser, InstallerChooserRunHandsBackThePath) {
  OwnerWindow owner;
  ASSERT_NE(owner.hwnd, nullptr);
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
  std::atomic<HWND> dialog{nullptr}, dialog_owner{nullptr};
  std::atomic<bool> root_selected{false};
  PlayedChooser chooser([&](const ChooserRequest& request) {
    // What the command processor starts: the program with the options exactly as the shell was given them.
    std::wstring line = QuoteArgument(Installer().wstring()) + request.options;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return;
    const base::ScopedHandle process(info.hProcess), thread(info.hThread);
    for (int i = 0; i < 600 && !dialog; ++i) {
      if (HWND found = DialogOf(info.dwProcessId)) {
        dialog = found;
      } else {
        ::Sleep(100);
      }
    }
    if (dialog) {
      dialog_owner = ::GetWindow(dialog, GW_OWNER);
      const HWND tree = ::FindWindowExW(dialog, nullptr, WC_TREEVIEWW, nullptr);
      DWORD_PTR root = 0, selected = 0;
      if (tree && ::SendMessageTimeoutW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0, SMTO_ABORTIFHUNG, 10000, &root) && root &&
          ::SendMessageTimeoutW(tree, TVM_SELECTITEM, TVGN_CARET, static_cast<LPARAM>(root), SMTO_ABORTIFHUNG, 10000,
                                &selected)) {
        root_selected = selected != 0;
      }
      ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    }
    if (::WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
      ::TerminateProcess(process.get(), 99);
      return;
    }
    DWORD code = 0;
    if (::GetExitCodeProcess(process.get(), &code)) exit_code = code;
  });
  auto choice_wait = FolderChooserSeams::ChoiceWait().Override(std::chrono::milliseconds(90000));
  const std::optional<std::wstring> picked = PickFolder(owner.hwnd);
  chooser.Join();
  ASSERT_NE(dialog.load(), nullptr);
  EXPECT_EQ(dialog_owner.load(), owner.hwnd);
  EXPECT_TRUE(root_selected);
  EXPECT_EQ(exit_code.load(), 0u);
  wchar_t desktop[MAX_PATH] = {};
  ASSERT_EQ(::SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, desktop), S_OK);
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(fs::path(*picked), fs::path(desktop));
}

// Purpose: the agreement and privacy pages are opened, from an elevated process, by the desktop's shell process,
// with the folder of the program that opens web pages as working folder; one the shell did not open fails.
TEST(WindowPagesLinks, PagesOpenThroughTheDesktopShell) {
  test::ShellStartRecorder shell;
  const std::wstring url = L"https://agreement.invalid/terms";
  EXPECT_EQ(WindowServices::Process().open_url(url), 0u);
  const auto asked = shell.Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].file, url);
  EXPECT_EQ(asked[0].directory, WorkingFolderFor(url));
  // A page the shell did not open is not opened from here, as administrator: the open fails.
  int direct_starts = 0;
  auto direct = DesktopStartSeams::Direct().Override([&](const DesktopStartRequest&) {
    ++direct_starts;
    return DWORD{0};
  });
  shell.Answer(E_FAIL);
  EXPECT_EQ(WindowServices::Process().open_url(url), static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(direct_starts, 0);
}

}  // namespace

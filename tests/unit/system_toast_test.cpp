// The start toast over the toast kit: the texts and template handed to a stand-in backend,
// one initialisation per process that is never retried, and the system kit under Wine, where
// the Windows Runtime has no toasts.
#include "toast/system_toast.h"

#include <gtest/gtest.h>

#include "log/logger.h"
#include "scratch.h"

namespace {

// BackendLog records what FakeBackend receives. It is declared apart from the backend because the
// kit takes ownership of the backend through the unique_ptr.
struct BackendLog {
  int initialized = 0;
  std::wstring app_name, app_user_model_id;
  wintoast::ShortcutPolicy policy = wintoast::ShortcutPolicy::kIgnore;
  std::vector<std::wstring> shown;
};

// FakeBackend returns the HRESULTs it was built with, so each test chooses whether initialisation
// or showing fails.
class FakeBackend : public wintoast::Backend {
 public:
  FakeBackend(BackendLog& log, HRESULT init_result, HRESULT show_result)
      : log_(log), init_result_(init_result), show_result_(show_result) {}
  HRESULT Initialize(const std::wstring& name, const std::wstring& id, wintoast::ShortcutPolicy policy) override {
    ++log_.initialized;
    log_.app_name = name;
    log_.app_user_model_id = id;
    log_.policy = policy;
    return init_result_;
  }
  HRESULT Show(const std::wstring& id, const std::wstring& xml) override {
    // Every Show must carry the same id that Initialize received.
    EXPECT_EQ(id, log_.app_user_model_id);
    log_.shown.push_back(xml);
    return show_result_;
  }

 private:
  BackendLog& log_;
  HRESULT init_result_, show_result_;
};

TEST(SystemToast, ShowsTwoLinesUnderTheInstallersNameAndInitialisesOnce) {
  BackendLog log;
  wintoast::WinToast kit(std::make_unique<FakeBackend>(log, S_OK, S_OK));
  system_toast::ToastPresenter presenter(kit);
  presenter.ShowToast(L"PelkrowPavoro开始下载", L"line <2> & more");
  presenter.ShowToast(L"again", L"body");
  EXPECT_TRUE(presenter.toast_ready());
  // Two toasts lead to only one Initialize. The name and id are the installer's name, not the
  // toast title.
  EXPECT_EQ(log.initialized, 1);
  EXPECT_EQ(log.app_name, L"PelkrowPavoro安装器");
  EXPECT_EQ(log.app_user_model_id, L"PelkrowPavoro安装器");
  EXPECT_EQ(log.policy, wintoast::ShortcutPolicy::kRequireCreate);
  ASSERT_EQ(log.shown.size(), 2u);
  // The body's <, > and & are escaped as entities. The toast uses the ToastGeneric template, long
  // duration and the default notification sound.
  EXPECT_EQ(log.shown[0],
            L"<toast duration=\"long\"><visual><binding template=\"ToastGeneric\"><text>PelkrowPavoro开始下载</text>"
            L"<text>line &lt;2&gt; &amp; more</text></binding></visual>"
            L"<audio src=\"ms-winsoundevent:Notification.Default\"/></toast>");
}

TEST(SystemToast, FailuresAreOnlyLoggedAndInitialisationIsNotRetried) {
  test::ScratchDir temp(L"toastlog");
  {
    // The logger is started while TEMP points at the scratch folder, so its file lands there. The
    // environment is restored at the end of the block.
    test::ScopedTempEnv env(temp.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  BackendLog refused;
  // Initialize fails with REGDB_E_CLASSNOTREG. The second ShowToast below still calls Initialize
  // only once and shows nothing.
  wintoast::WinToast refusing(std::make_unique<FakeBackend>(refused, REGDB_E_CLASSNOTREG, S_OK));
  system_toast::ToastPresenter no_toasts(refusing);
  no_toasts.ShowToast(L"a", L"b");
  no_toasts.ShowToast(L"a", L"b");
  EXPECT_FALSE(no_toasts.toast_ready());
  EXPECT_EQ(refused.initialized, 1);
  EXPECT_TRUE(refused.shown.empty());

  BackendLog failing_show;
  // Initialisation succeeds but Show returns E_FAIL. The toast is still handed over once and the
  // failure only goes to the log.
  wintoast::WinToast failing(std::make_unique<FakeBackend>(failing_show, S_OK, E_FAIL));
  system_toast::ToastPresenter show_fails(failing);
  show_fails.ShowToast(L"a", L"b");
  EXPECT_EQ(failing_show.shown.size(), 1u);

  // The process's own kit: Wine has no toast notifier, so initialisation fails and nothing breaks.
  ShowToast(L"title", L"body");
  EXPECT_FALSE(wintoast::WinToast::instance()->isInitialized());
  // The logger is stopped before reading, so the file holds every line written.
  Logger::GetInstance().Uninit();

  const std::string text = test::ReadFileBytes(temp.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  size_t init_fail = 0;
  // Each search starts one character past the previous hit, which counts every occurrence.
  for (size_t at = text.find("WinToast::initialize fail"); at != std::string::npos;
       at = text.find("WinToast::initialize fail", at + 1)) {
    ++init_fail;
  }
  EXPECT_EQ(init_fail, 3u) << text;  // two from the refusing kit, one from the system kit
  EXPECT_NE(text.find("]: showToast fail"), std::string::npos) << text;
}

TEST(ToastKit, RefusesWithoutNameOrIdAndBeforeInitialisation) {
  BackendLog log;
  wintoast::WinToast kit(std::make_unique<FakeBackend>(log, S_OK, S_OK));
  HRESULT error = S_OK;
  // Before initialisation, showToast returns -1 and reports kErrorNotInitialized.
  EXPECT_EQ(kit.showToast(system_toast::MakeStartToast(L"a", L"b"), nullptr, &error), -1);
  EXPECT_EQ(error, wintoast::kErrorNotInitialized);
  // Without an app name and user model id, initialisation fails with E_INVALIDARG and never
  // reaches the backend.
  EXPECT_FALSE(kit.initialize(wintoast::ShortcutPolicy::kIgnore, &error));
  EXPECT_EQ(error, E_INVALIDARG);
  EXPECT_EQ(log.initialized, 0);
  kit.setAppName(L"n");
  kit.setAppUserModelId(L"n");
  EXPECT_TRUE(kit.initialize(wintoast::ShortcutPolicy::kIgnore, &error));
  // Successive toasts get the ids 0 and 1.
  EXPECT_EQ(kit.showToast(system_toast::MakeStartToast(L"a\x01", L"b"), nullptr), 0);
  EXPECT_EQ(kit.showToast(system_toast::MakeStartToast(L"a", L"b"), nullptr), 1);
  EXPECT_NE(log.shown[0].find(L"<text>a</text>"), std::wstring::npos);  // no control character in the XML
}

}  // namespace

// The message box and the feedback box in their real modal loops: results, buttons, the feedback
// link, reports and the cancel message.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "box_test_support.h"
#include "global_config.h"
#include "log/logger.h"
#include "scratch.h"
#include "wrapper/feedback_tip_box.h"
#include "wrapper/tiny_message_box.h"

namespace {

using namespace box_test;
using namespace DuiLib;
namespace ui = DuiLib::ui_test;

// The process's logger starts once per process, so the tests that read its lines share one log
// in a scratch temp folder and each reads the lines between two markers of its own. It is ended
// when the program ends, before its folder goes.
class ProcessLog {
 public:
  static ProcessLog& Get() {
    static ProcessLog log;
    return log;
  }
  ~ProcessLog() { Logger::GetInstance().Uninit(); }

  // What was logged after the line `from` up to the line `to`, once the writer has put `to` in
  // the file (waited for 10 s at most); empty, with a test failure, when either is missing.
  std::string Between(const std::string& from, const std::string& to) const {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      text = test::ReadFileBytes(temp_.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
      if (text.find(to) != std::string::npos) break;
      ::Sleep(50);
    }
    const size_t begin = text.find(from);
    const size_t end = text.find(to);
    EXPECT_NE(begin, std::string::npos) << text;
    EXPECT_NE(end, std::string::npos) << text;
    if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
    return text.substr(begin, end - begin);
  }

 private:
  ProcessLog() : temp_(L"box-log") {
    test::ScopedTempEnv env(temp_.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  test::ScratchDir temp_;
};

class ScopedConfig {
 public:
  ScopedConfig() : saved_(g_config) { g_config = &config; }
  ~ScopedConfig() { g_config = saved_; }
  GConfig config{std::vector<std::wstring>{L"CorvaneInstaller.exe"}};

 private:
  GConfig* saved_;
};

class BoxTest : public ::testing::Test {
 protected:
  BoxTest() {
    config_.config.sdk_product = "sdkp";
    config_.config.config.display_name = "Demo";
  }
  UINT ShowMessageBox(const std::wstring& confirm, const std::wstring& cancel, Responder::Action act,
                      const std::string& link = "https://group.invalid/join?k=1") {
    Responder responder(L"corvane_install_messagebox", std::move(act));
    const UINT result = TinyMessageBox::Show(nullptr, "quit_install_card", "installing_card", L"退出安装", L"确定吗？",
                                             FeedbackGroupLink{"42", link}, confirm, cancel);
    EXPECT_TRUE(responder.acted());
    return result;
  }
  UINT ShowFeedbackBox(Responder::Action act, const std::string& link = "https://group.invalid/join?k=1") {
    Responder responder(L"corvane_install_feedback_box", std::move(act));
    const UINT result = FeedbackTipBox::Show(nullptr, "installing_card", FeedbackGroupLink{"42", link});
    EXPECT_TRUE(responder.acted());
    return result;
  }

  ScopedConfig config_;
  ScopedSkin skin_;
  BoxRecorder recorder_;
  base::Seam<BoxServices>::ScopedOverride services_ = g_box_services.Override(recorder_.Services());
};

// Purpose: each way of closing the box gives its result; only confirm sends "cancel_install".
TEST_F(BoxTest, MessageBoxResults) {
  struct Case {
    const char* name;
    std::function<void(WindowImplBase&, HWND)> act;
    UINT result;
    const char* click;  // reported element, or null
  } cases[] = {
      {"confirm", [](WindowImplBase& b, HWND) { EXPECT_TRUE(ui::Click(b, L"confirm_btn")); }, 1, "confirm_btn"},
      {"cancel", [](WindowImplBase& b, HWND) { EXPECT_TRUE(ui::Click(b, L"cancel_btn")); }, 2, "cancel_btn"},
      {"close button", [](WindowImplBase& b, HWND) { EXPECT_TRUE(ui::Click(b, L"close_btn")); }, 8, "close_btn"},
      {"Esc", [](WindowImplBase&, HWND h) { ::PostMessageW(h, WM_KEYDOWN, VK_ESCAPE, 0); }, 8, nullptr},
      {"Alt+F4", [](WindowImplBase&, HWND h) { ::PostMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0); }, 8, nullptr},
      {"WM_CLOSE", [](WindowImplBase&, HWND h) { ::PostMessageW(h, WM_CLOSE, 0, 0); }, 8, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.events.clear();
    EXPECT_EQ(ShowMessageBox(L"退出", L"取消", c.act), c.result);
    std::vector<std::string> expected = {"shown:quit_install_card:installing_card"};
    if (c.click) expected.push_back(std::string("click:quit_install_card:installing_card:") + c.click);
    if (c.result == 1) expected.push_back("cancel_install:sdkp");
    expected.push_back("closed:quit_install_card:installing_card");
    EXPECT_EQ(recorder_.events, expected);
  }
}

// Purpose: the confirm's "cancel_install" goes out without a log line, also when both sends fail
// (no SDK host, the usual case: every confirm of every box sends it).
TEST(BoxServicesProcess, CancelInstallIsSentWithoutLogLines) {
  ProcessLog& log = ProcessLog::Get();
  LOG("before the confirm");
  BoxServices::Process().send_cancel_install("sdkp");
  LOG("after the confirm");
  const std::string between = log.Between("before the confirm", "after the confirm");
  ASSERT_FALSE(between.empty());
  EXPECT_EQ(std::count(between.begin(), between.end(), '\n'), 1) << between;
}

// Purpose: the texts and caption are set, two buttons keep the skin's layout, one button moves to the middle.
TEST_F(BoxTest, MessageBoxLayout) {
  RECT two_padding{}, one_padding{};
  bool cancel_visible = true;
  int confirm_left_two = 0, confirm_left_one = 0;
  std::wstring caption, title, content, confirm_text;
  ShowMessageBox(L"退出", L"取消", [&](WindowImplBase& b, HWND h) {
    wchar_t text[64] = {};
    ::GetWindowTextW(h, text, 64);
    caption = text;
    title = ui::Find(b, L"title_label")->GetText();
    content = ui::Find(b, L"content_label")->GetText();
    confirm_text = ui::Find(b, L"confirm_btn")->GetText();
    two_padding = ui::Find(b, L"confirm_btn")->GetPadding();
    confirm_left_two = ui::Find(b, L"confirm_btn")->GetPos().left;
    // The box keeps the skin's size; the window around it adds the shadow's room.
    const RECT box = b.m_pm.GetRoot()->GetPos();
    EXPECT_EQ(box.right - box.left, 464);
    EXPECT_EQ(box.bottom - box.top, 220);
    RECT client{};
    ::GetClientRect(h, &client);
    const RECT margins = b.m_pm.GetFrameMargins();
    EXPECT_EQ(client.right, 464 + margins.left + margins.right);
    EXPECT_EQ(client.bottom, 220 + margins.top + margins.bottom);
    b.Close(8);
  });
  EXPECT_EQ(caption, L"Demo");
  EXPECT_EQ(title, L"退出安装");
  EXPECT_EQ(content, L"确定吗？");
  EXPECT_EQ(confirm_text, L"退出");
  EXPECT_EQ(two_padding.left, 86);

  ShowMessageBox(L"取消安装", L"", [&](WindowImplBase& b, HWND) {
    cancel_visible = ui::Find(b, L"cancel_btn")->IsVisible();
    one_padding = ui::Find(b, L"confirm_btn")->GetPadding();
    ui::PumpUntilIdle(100);
    confirm_left_one = ui::Find(b, L"confirm_btn")->GetPos().left;
    EXPECT_FALSE(ui::Click(b, L"cancel_btn"));
    EXPECT_TRUE(ui::Click(b, L"confirm_btn"));
  });
  EXPECT_FALSE(cancel_visible);
  EXPECT_EQ(one_padding.left, 196);
  EXPECT_EQ(confirm_left_one - confirm_left_two, 196 - 86);
}

// Purpose: the box's picture has rounded corners and a shadow that fades out below and right of it, and a box the system cannot layer still shows, with its corners cut, and the log says why.
TEST_F(BoxTest, MessageBoxCornersAndShadow) {
  ui::Bitmap frame;
  RECT box{};
  bool layered = false;
  EXPECT_EQ(ShowMessageBox(L"退出", L"取消",
                           [&](WindowImplBase& b, HWND h) {
                             layered = (::GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_LAYERED) != 0;
                             frame = ui::RenderFrame(b);
                             box = b.m_pm.GetRoot()->GetPos();
                             b.Close(8);
                           }),
            8u);
  EXPECT_TRUE(layered);
  ASSERT_GT(frame.width, 0);
  const int mid_x = (box.left + box.right) / 2, mid_y = (box.top + box.bottom) / 2;
  EXPECT_EQ(frame.Alpha(mid_x, mid_y), 255u);
  EXPECT_EQ(frame.At(box.left + 8, mid_y), 0xFFFFFFu) << "the box's fill";
  // Each corner's outermost pixel lies outside the arc: shadow at most, never the white fill.
  for (const POINT corner : {POINT{box.left, box.top}, POINT{box.right - 1, box.top}, POINT{box.left, box.bottom - 1},
                             POINT{box.right - 1, box.bottom - 1}}) {
    SCOPED_TRACE(testing::Message() << corner.x << "," << corner.y);
    EXPECT_LT(frame.Alpha(corner.x, corner.y), 255u);
    EXPECT_NE(frame.At(corner.x, corner.y), 0xFFFFFFu);
  }
  // Below and right of the box a shadow that fades to nothing before the window's edge.
  struct Ray {
    const char* side;
    POINT start, step;
  } rays[] = {{"below", {mid_x, static_cast<int>(box.bottom)}, {0, 1}},
              {"right", {static_cast<int>(box.right), mid_y}, {1, 0}}};
  for (const auto& ray : rays) {
    SCOPED_TRACE(ray.side);
    uint32_t last = 256;
    int x = ray.start.x, y = ray.start.y;
    for (; x < frame.width && y < frame.height; x += ray.step.x, y += ray.step.y) {
      EXPECT_LE(frame.Alpha(x, y), last) << x << "," << y;
      last = frame.Alpha(x, y);
    }
    EXPECT_GE(frame.Alpha(ray.start.x, ray.start.y), 0x30u);
    EXPECT_EQ(last, 0u);
  }

  // The system refuses the layered update: a plain window whose region leaves the corners out,
  // and the log says why.
  ProcessLog& process_log = ProcessLog::Get();
  LOG("before the refused box");
  auto refuse = g_update_layered_window.Override(
      [](HWND, HDC, POINT*, SIZE*, HDC, POINT*, COLORREF, BLENDFUNCTION*, DWORD) -> BOOL {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      });
  DWORD error = 0;
  bool still_layered = true, corner_in = true, middle_in = false;
  EXPECT_EQ(ShowMessageBox(L"退出", L"取消",
                           [&](WindowImplBase& b, HWND h) {
                             ui::PumpUntilIdle(100);
                             error = b.m_pm.GetLayeredError();
                             still_layered = (::GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_LAYERED) != 0;
                             const RECT r = b.m_pm.GetRoot()->GetPos();
                             HRGN region = ::CreateRectRgn(0, 0, 0, 0);
                             if (::GetWindowRgn(h, region) != ERROR) {
                               corner_in = ::PtInRegion(region, r.left, r.top);
                               middle_in = ::PtInRegion(region, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
                             }
                             ::DeleteObject(region);
                             ::PostMessageW(h, WM_KEYDOWN, VK_ESCAPE, 0);
                           }),
            8u);
  LOG("after the refused box");
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  const std::string log = process_log.Between("before the refused box", "after the refused box");
  EXPECT_NE(log.find("message box quit_install_card shown without its shadow: the layered update failed 5\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(still_layered);
  EXPECT_FALSE(corner_in);
  EXPECT_TRUE(middle_in);
}

// Purpose: without button texts only the close button and the feedback link act.
TEST_F(BoxTest, MessageBoxWithoutButtons) {
  const UINT result = ShowMessageBox(L"", L"", [](WindowImplBase& b, HWND) {
    EXPECT_FALSE(ui::Click(b, L"confirm_btn"));
    EXPECT_FALSE(ui::Click(b, L"cancel_btn"));
    EXPECT_TRUE(ui::Click(b, L"close_btn"));
  });
  EXPECT_EQ(result, 8u);
}

// Purpose: the feedback link opens with diagnosis and leaves the box open; a link that is not http(s) is not opened.
TEST_F(BoxTest, MessageBoxFeedbackLink) {
  struct Case {
    std::string link;
    bool opened;
  } cases[] = {
      {"https://group.invalid/join?k=1", true},
      {"http://group.invalid/j", true},
      {"file:///C:/windows/system32/calc.exe", false},
      {"javascript:alert(1)", false},
      {"\\\\host\\share\\x.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    recorder_.events.clear();
    const UINT result = ShowMessageBox(
        L"退出", L"取消",
        [](WindowImplBase& b, HWND h) {
          EXPECT_TRUE(ui::Click(b, L"feedback_label"));
          EXPECT_TRUE(ui::Click(b, L"feedback_icon"));
          EXPECT_TRUE(::IsWindow(h));
          EXPECT_TRUE(ui::Click(b, L"cancel_btn"));
        },
        c.link);
    EXPECT_EQ(result, 2u);
    const std::string open = "open:" + c.link + ":diag";
    EXPECT_EQ(std::count(recorder_.events.begin(), recorder_.events.end(), open), c.opened ? 2 : 0);
    EXPECT_EQ(std::count(recorder_.events.begin(), recorder_.events.end(),
                         "click:quit_install_card:installing_card:feedback_label"),
              1);
    EXPECT_EQ(std::count(recorder_.events.begin(), recorder_.events.end(),
                         "click:quit_install_card:installing_card:feedback_icon"),
              1);
  }
}

// Purpose: the feedback box's buttons with the diagnosis option on and off: result, action and "setup".
TEST_F(BoxTest, FeedbackBoxButtons) {
  struct Case {
    const wchar_t* button;
    bool diagnosis;
    UINT result;
    std::string action;
    const char* setup;
  } cases[] = {
      {L"joinwubbo_btn", true, 1, "open:https://group.invalid/join?k=1:diag", "enable"},
      {L"joinwubbo_btn", false, 1, "open:https://group.invalid/join?k=1:nodiag", "disable"},
      {L"forum_btn", true, 2, "page:diag", "enable"},
      {L"forum_btn", false, 2, "page:nodiag", "disable"},
      {L"close_btn", true, 8, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    recorder_.events.clear();
    recorder_.click_params.clear();
    bool selected_at_start = false;
    const UINT result = ShowFeedbackBox([&](WindowImplBase& b, HWND) {
      auto* option = static_cast<COptionUI*>(ui::Find(b, L"diagnosis_option"));
      selected_at_start = option->IsSelected();
      if (!c.diagnosis) {
        EXPECT_TRUE(ui::Click(b, L"diagnosis_option"));
      }
      EXPECT_TRUE(ui::Click(b, c.button));
    });
    EXPECT_TRUE(selected_at_start);
    EXPECT_EQ(result, c.result);
    const std::string card = "install_feedback_tip_card:installing_card";
    std::vector<std::string> expected = {"shown:" + card};
    if (!c.action.empty()) expected.push_back(c.action);
    std::string element = c.result == 1 ? "joinwubbo_btn" : c.result == 2 ? "forum_btn" : "close_btn";
    expected.push_back("click:" + card + ":" + element);
    expected.push_back("closed:" + card);
    EXPECT_EQ(recorder_.events, expected);
    ASSERT_EQ(recorder_.click_params.size(), 1u);
    if (c.setup)
      EXPECT_EQ(recorder_.click_params[0].at("setup"), c.setup);
    else
      EXPECT_TRUE(recorder_.click_params[0].empty());
  }
}

// Purpose: the feedback box never hands a link other than http(s) to the shell; Esc closes it with 8.
TEST_F(BoxTest, FeedbackBoxRefusesOtherLinksAndClosesOnEsc) {
  EXPECT_EQ(ShowFeedbackBox([](WindowImplBase& b, HWND) { EXPECT_TRUE(ui::Click(b, L"joinwubbo_btn")); },
                            "file:///C:/x.exe"),
            1u);
  EXPECT_EQ(std::count_if(recorder_.events.begin(), recorder_.events.end(),
                          [](const std::string& e) { return e.rfind("open:", 0) == 0; }),
            0);
  EXPECT_EQ(ShowFeedbackBox([](WindowImplBase&, HWND h) { ::PostMessageW(h, WM_KEYDOWN, VK_ESCAPE, 0); }), 8u);
}

// Purpose: a box without a fetched group shows the built-in one.
TEST(FeedbackGroupLinkDefaults, AreTheFallbackGroup) {
  const FeedbackGroupLink link;
  EXPECT_EQ(link.number.size(), 9u);
  EXPECT_TRUE(IsOpenableBoxLink(link.link));
  EXPECT_NE(link.link.find("group_code=" + link.number), std::string::npos);
}

}  // namespace

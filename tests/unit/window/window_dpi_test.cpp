// The installer window at 150 % and 200 %: it declares itself per-monitor DPI-aware and draws at
// the DPI the system gives it. The DPI of a Wine prefix is read when a process starts, so the
// test sets it in its own prefix and measures the window in a child process for each DPI.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/system_helpers.h"
#include "box_test_support.h"
#include "helper_process.h"
#include "scratch.h"
#include "window_test_support.h"
#include "wrapper/skin_setup.h"
#include "wrapper/tiny_message_box.h"

namespace {

using namespace window_test;
using namespace DuiLib;
namespace ui = DuiLib::ui_test;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr wchar_t kProbeOut[] = L"CORVANE_DPI_PROBE_OUT";
constexpr wchar_t kBoxProbeOut[] = L"CORVANE_DPI_BOX_PROBE_OUT";
// A probe child shows the window and reads the screen: about 5 s on quiet cores, 25 s on two
// loaded ones and, at 192 DPI with the longest tests beside it, past a minute.
constexpr DWORD kProbeWaitMs = 300000;

fs::path Here() { return fs::path(GetExePath()).parent_path(); }
fs::path Installer() { return (Here() / CORVANE_INSTALLER_REL).lexically_normal(); }

json Rect(const RECT& r) { return json::array({r.left, r.top, r.right, r.bottom}); }

// What the manifest would do for the installer: this test program has none of its own.
void BecomeDpiAware() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  auto set_context = reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  if (!set_context || !set_context(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) ::SetProcessDPIAware();
}

// The child's part: the real window over the real skin, measured on the start and custom pages.
TEST(WindowDpiProbe, Measure) {
  wchar_t out[MAX_PATH] = {};
  if (!::GetEnvironmentVariableW(kProbeOut, out, MAX_PATH)) GTEST_SKIP() << "run by WindowDpiTest in a child process";
  BecomeDpiAware();
  HMODULE module = ::LoadLibraryExW(Installer().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  ASSERT_TRUE(SetUpWindowSkin(module));
  CPaintManagerUI::SetInstance(::GetModuleHandleW(nullptr));
  ScopedConfig config;
  config.config.disk_space_required = 0;
  Recorder recorder;
  auto services = g_window_services.Override(recorder.Services());
  json result;
  {
    InstallWindow window;
    ASSERT_TRUE(window.CreateMainWindow());
    window.ShowStartUI();
    ::ShowWindow(window.GetHWND(), SW_SHOW);
    ui::PumpUntilIdle();
    ui::Render(window);
    RECT frame{}, client{};
    ::GetWindowRect(window.GetHWND(), &frame);
    ::GetClientRect(window.GetHWND(), &client);
    LOGFONTW font{};
    ::GetObjectW(window.m_pm.GetFont(-1), sizeof(font), &font);
    result["dpi"] = window.m_pm.GetDpi();
    result["window"] = {frame.right - frame.left, frame.bottom - frame.top};
    result["client"] = {client.right, client.bottom};
    result["install_btn"] = Rect(ui::Find(window, L"install_btn")->GetPos());
    result["font_height"] = font.lfHeight;

    // The title bar while the install hides the close button: the minimise button stays, and a
    // click where the close button stood does not minimise.
    const RECT close = ui::Find(window, L"close_btn")->GetPos();
    result["mini_btn"] = Rect(ui::Find(window, L"mini_btn")->GetPos());
    result["close_btn"] = Rect(close);
    window.SetInstalling(true);
    ui::Render(window);
    result["close_hidden"] = !ui::Find(window, L"close_btn")->IsVisible();
    result["mini_btn_close_hidden"] = Rect(ui::Find(window, L"mini_btn")->GetPos());
    ui::PostClickAt(window.GetHWND(), POINT{(close.left + close.right) / 2, (close.top + close.bottom) / 2});
    result["close_spot_minimised"] = recorder.Count("click:install_start_card:mini_btn") > 0 || ::IsIconic(window.GetHWND());
    window.SetInstalling(false);
    ui::Render(window);
    result["close_btn_back"] = Rect(ui::Find(window, L"close_btn")->GetPos());

    ASSERT_TRUE(ui::Click(window, L"expand_btn"));
    ui::PumpUntilIdle();
    ui::Render(window);
    ::GetClientRect(window.GetHWND(), &client);
    auto* option = static_cast<COptionUI*>(ui::Find(window, L"authorize_option"));
    result["custom_client"] = {client.right, client.bottom};
    result["authorize_option"] = Rect(option->GetPos());
    result["expand_btn"] = Rect(ui::Find(window, L"expand_btn")->GetPos());
    ui::PostClickAt(window.GetHWND(), ui::Centre(*option));
    result["ticked"] = option->IsSelected();
  }
  ui::PumpUntilIdle();
  CPaintManagerUI::ResetResources();
  ::FreeLibrary(module);
  std::ofstream(fs::path(out)) << result.dump();
}

// What the screen shows, as any other program would read it.
ui::Bitmap CaptureScreen() {
  ui::Bitmap out;
  out.width = ::GetSystemMetrics(SM_CXSCREEN);
  out.height = ::GetSystemMetrics(SM_CYSCREEN);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = out.width;
  info.bmiHeader.biHeight = -out.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap && bits) {
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, out.width, out.height, screen, 0, 0, SRCCOPY);
    ::GdiFlush();
    out.pixels.assign(static_cast<uint32_t*>(bits), static_cast<uint32_t*>(bits) + out.width * out.height);
    ::SelectObject(memory, old);
  }
  if (bitmap) ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  return out;
}

// The child's part: the question box over the installer window, read from the screen before
// and while it shows.
TEST(BoxDpiProbe, Measure) {
  wchar_t out[MAX_PATH] = {};
  if (!::GetEnvironmentVariableW(kBoxProbeOut, out, MAX_PATH)) GTEST_SKIP() << "run by WindowDpiTest in a child process";
  BecomeDpiAware();
  box_test::ScopedSkin skin;
  ScopedConfig config;
  Recorder recorder;
  auto services = g_window_services.Override(recorder.Services());
  auto box_services = g_box_services.Override(BoxServices{});
  json result;
  {
    InstallWindow window;
    ASSERT_TRUE(window.CreateMainWindow());
    window.ShowStartUI();
    ::ShowWindow(window.GetHWND(), SW_SHOW);
    ui::PumpUntilIdle();
    // What lies below the box: the window once its install button shows as the window draws it.
    const ui::Bitmap drawn = ui::Render(window);
    POINT install = ui::Centre(*ui::Find(window, L"install_btn"));
    const uint32_t install_colour = drawn.At(install.x, install.y);
    ::ClientToScreen(window.GetHWND(), &install);
    ui::Bitmap before;
    for (int i = 0; i < 200; ++i) {
      ui::PumpUntilIdle();
      before = CaptureScreen();
      if (before.At(install.x, install.y) == install_colour) break;
      ::Sleep(50);
    }
    ASSERT_EQ(before.At(install.x, install.y), install_colour) << "the window did not show on the screen within 10 s";
    box_test::Responder responder(L"corvane_install_messagebox", [&](WindowImplBase& box, HWND hwnd) {
      ui::PumpUntilIdle();
      RECT r = box.m_pm.GetRoot()->GetPos();
      ::MapWindowPoints(hwnd, nullptr, reinterpret_cast<POINT*>(&r), 2);
      // The box is on the screen once a pixel of its confirm button shows as the box draws it.
      const ui::Bitmap drawn = ui::Render(box);
      POINT button = ui::Centre(*ui::Find(box, L"confirm_btn"));
      const uint32_t button_colour = drawn.At(button.x, button.y);
      ::ClientToScreen(hwnd, &button);
      ui::Bitmap after;
      bool seen = false;
      for (int i = 0; i < 200 && !seen; ++i) {
        ui::PumpUntilIdle();
        after = CaptureScreen();
        seen = after.At(button.x, button.y) == button_colour;
        if (!seen) ::Sleep(50);
      }
      if (!seen) std::printf("the box's confirm button did not show on the screen within 10 s\n");
      const int scale8 = box.m_pm.Scale(8), scale1 = box.m_pm.Scale(1);
      const int mid_x = (r.left + r.right) / 2, mid_y = (r.top + r.bottom) / 2;
      result["dpi"] = box.m_pm.GetDpi();
      result["seen"] = seen;
      result["box"] = Rect(r);
      result["fill"] = after.At(r.left + scale8, mid_y);
      result["corners"] = {after.At(r.left, r.top), after.At(r.right - 1, r.top), after.At(r.left, r.bottom - 1),
                           after.At(r.right - 1, r.bottom - 1)};
      result["below"] = {before.At(mid_x, r.bottom + scale1), after.At(mid_x, r.bottom + scale1)};
      result["right"] = {before.At(r.right + scale1, mid_y), after.At(r.right + scale1, mid_y)};
      box.Close(8);
    });
    TinyMessageBox::Show(window.GetHWND(), "quit_install_card", "installing_card", L"退出安装", L"确定吗？",
                         FeedbackGroupLink{}, L"退出", L"取消");
    EXPECT_TRUE(responder.acted());
  }
  std::ofstream(fs::path(out)) << result.dump();
}

// The screen DPI a new process of this prefix starts with (the user's setting, and the display
// configuration's for processes that read that one).
void SetPrefixDpi(DWORD dpi) {
  for (const auto& [root, key] : {std::pair{HKEY_CURRENT_USER, L"Control Panel\\Desktop"},
                                  std::pair{HKEY_LOCAL_MACHINE,
                                            L"System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts"}}) {
    EXPECT_EQ(::RegSetKeyValueW(root, key, L"LogPixels", REG_DWORD, &dpi, sizeof(dpi)), ERROR_SUCCESS);
  }
}

// Purpose: the installer declares per-monitor DPI awareness; at 96, 144 and 192 DPI the window, its layout and its fonts scale, the title-bar buttons keep their places while the close button is hidden, and the custom page's agreement row stays whole and clickable.
TEST(WindowDpiTest, WindowScalesWithTheScreen) {
  // The program's own manifest asks for per-monitor DPI (with the older system-wide form).
  HMODULE module = ::LoadLibraryExW(Installer().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(found, nullptr);
  const std::string manifest(static_cast<const char*>(::LockResource(::LoadResource(module, found))),
                             ::SizeofResource(module, found));
  ::FreeLibrary(module);
  EXPECT_NE(manifest.find(">PerMonitorV2"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(">true/pm<"), std::string::npos) << manifest;

  test::ScratchDir scratch(L"dpi");
  for (const DWORD dpi : {96u, 144u, 192u}) {
    SCOPED_TRACE(dpi);
    SetPrefixDpi(dpi);
    const fs::path out = scratch / (std::to_wstring(dpi) + L".json");
    ::SetEnvironmentVariableW(kProbeOut, out.c_str());
    HANDLE child = test::StartHelper(GetExePath(), L"--gtest_filter=WindowDpiProbe.Measure");
    ::SetEnvironmentVariableW(kProbeOut, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(test::WaitAndClose(child, kProbeWaitMs), 0u);
    std::ifstream in(out);
    ASSERT_TRUE(in) << "the child wrote nothing";
    const json m = json::parse(in);
    auto scale = [&](int value) { return ::MulDiv(value, static_cast<int>(dpi), 96); };
    EXPECT_EQ(m["dpi"], dpi);
    EXPECT_EQ(m["window"], json::array({scale(664), scale(480)}));
    EXPECT_EQ(m["client"], json::array({scale(664), scale(480)}));
    // The install button: 240 x 48, centred under the 300-high header and the card's 40 inset.
    const auto button = m["install_btn"];
    EXPECT_EQ(button[2].get<int>() - button[0].get<int>(), scale(240)) << button;
    EXPECT_EQ(button[3].get<int>() - button[1].get<int>(), scale(48)) << button;
    EXPECT_EQ(button[0], scale(212)) << button;
    EXPECT_EQ(button[1], scale(340)) << button;
    EXPECT_EQ(m["font_height"], -scale(12));
    // Minimise and close: 28 x 28 at the right end of the 40-high title bar, 4 apart; hiding the
    // close button moves neither.
    EXPECT_EQ(m["close_btn"], json::array({scale(664 - 12 - 28), scale(6), scale(664 - 12), scale(6 + 28)}));
    EXPECT_EQ(m["mini_btn"], json::array({scale(664 - 12 - 28 - 4 - 28), scale(6), scale(664 - 12 - 28 - 4), scale(6 + 28)}));
    EXPECT_TRUE(m["close_hidden"].get<bool>());
    EXPECT_EQ(m["mini_btn_close_hidden"], m["mini_btn"]);
    EXPECT_FALSE(m["close_spot_minimised"].get<bool>());
    EXPECT_EQ(m["close_btn_back"], m["close_btn"]);
    // The custom page (no space need): 580 high, the agreement row inside it, the box ticked.
    EXPECT_EQ(m["custom_client"], json::array({scale(664), scale(580)}));
    for (const char* name : {"authorize_option", "expand_btn"}) {
      const auto r = m[name];
      EXPECT_GT(r[2].get<int>(), r[0].get<int>()) << name;
      EXPECT_GE(r[0].get<int>(), 0) << name;
      EXPECT_LE(r[2].get<int>(), scale(664)) << name;
      EXPECT_LE(r[3].get<int>(), scale(480)) << name << ": the row stays above the custom card";
    }
    EXPECT_EQ(m["authorize_option"][2].get<int>() - m["authorize_option"][0].get<int>(), scale(16));
    EXPECT_TRUE(m["ticked"].get<bool>());
  }
  SetPrefixDpi(96);
}

// Purpose: at 96 and 192 DPI the question box shows on the screen with rounded corners (no corner pixel is the box's fill) and a shadow darker than what lay there before, below and right of it, over the installer window.
TEST(WindowDpiTest, BoxHasRoundedCornersAndShadow) {
  test::ScratchDir scratch(L"dpi_box");
  for (const DWORD dpi : {96u, 192u}) {
    SCOPED_TRACE(dpi);
    SetPrefixDpi(dpi);
    const fs::path out = scratch / (std::to_wstring(dpi) + L".json");
    ::SetEnvironmentVariableW(kBoxProbeOut, out.c_str());
    HANDLE child = test::StartHelper(GetExePath(), L"--gtest_filter=BoxDpiProbe.Measure");
    ::SetEnvironmentVariableW(kBoxProbeOut, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(test::WaitAndClose(child, kProbeWaitMs), 0u);
    std::ifstream in(out);
    ASSERT_TRUE(in) << "the child wrote nothing";
    const json m = json::parse(in);
    auto scale = [&](int value) { return ::MulDiv(value, static_cast<int>(dpi), 96); };
    auto brightness = [](uint32_t rgb) { return (rgb >> 16 & 0xFF) + (rgb >> 8 & 0xFF) + (rgb & 0xFF); };
    EXPECT_EQ(m["dpi"], dpi);
    ASSERT_TRUE(m["seen"].get<bool>()) << m.dump();
    const auto box = m["box"];
    EXPECT_EQ(box[2].get<int>() - box[0].get<int>(), scale(464)) << box;
    EXPECT_EQ(box[3].get<int>() - box[1].get<int>(), scale(220)) << box;
    const uint32_t fill = m["fill"];
    EXPECT_EQ(fill, 0xFFFFFFu);
    for (const auto& corner : m["corners"]) EXPECT_NE(corner.get<uint32_t>(), fill) << m.dump();
    for (const char* side : {"below", "right"}) {
      const uint32_t before = m[side][0], after = m[side][1];
      EXPECT_LT(brightness(after), brightness(before)) << side << ": " << m.dump();
    }
  }
  SetPrefixDpi(96);
}

}  // namespace

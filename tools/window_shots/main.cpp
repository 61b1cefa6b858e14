// Renders the installer window in each install state into PNG files, for people to look at.
// Usage: window_shots.exe <output folder>. Runs the real window code over the skin inside
// CorvaneInstaller.exe (beside this program or given by --installer=<path>), with nothing
// outside it: no engine, no store; the boxes report nothing.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include "stb/stb_image_write.h"
#pragma GCC diagnostic pop

#include "global_config.h"
#include "paint_manager.h"
#include "test_access.h"
#include "wrapper/box_services.h"
#include "wrapper/feedback_tip_box.h"
#include "wrapper/install_window.h"
#include "wrapper/skin_setup.h"
#include "wrapper/tiny_message_box.h"

namespace {

// stb's write callback: each chunk it produces is appended to the vector passed as `context`, so
// the whole PNG builds up in memory.
void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  out->insert(out->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
}

// Each pixel keeps bits 16–23 as red, 8–15 as green and 0–7 as blue, and the top byte is dropped,
// so 0x00336699 becomes the bytes 33 66 99. False when encoding, opening or writing fails.
bool WritePng(const std::wstring& path, const DuiLib::ui_test::Bitmap& bitmap) {
  std::vector<unsigned char> rgb;
  rgb.reserve(bitmap.pixels.size() * 3);
  for (uint32_t p : bitmap.pixels) {
    rgb.push_back(static_cast<unsigned char>(p >> 16));
    rgb.push_back(static_cast<unsigned char>(p >> 8));
    rgb.push_back(static_cast<unsigned char>(p));
  }
  std::vector<unsigned char> png;
  if (!stbi_write_png_to_func(AppendBytes, &png, bitmap.width, bitmap.height, 3, rgb.data(), bitmap.width * 3))
    return false;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // A short write counts as a failure, as does a failed one.
  const bool ok = ::WriteFile(file, png.data(), static_cast<DWORD>(png.size()), &written, nullptr) && written == png.size();
  ::CloseHandle(file);
  return ok;
}

// Services that answer without touching the machine: every message box answers cancel, nothing is
// installed, the store is not running, every drive counts as NTFS or ReFS.
WindowServices QuietServices() {
  WindowServices s;
  s.init_ipc = [](IInstallNotify&) {};
  s.message_box = [](const MessageBoxRequest&) { return static_cast<int>(kBoxCancel); };
  s.fetch_feedback_link = [] { return FeedbackGroupLink{}; };
  s.is_cvn_installed = [] { return false; };
  s.is_cvn_fully_installed = [] { return false; };
  s.store_running = [] { return false; };
  s.native_architecture = [] { return static_cast<unsigned short>(9); };
  s.is_ntfs_or_refs = [](wchar_t) { return true; };
  return s;
}

// Component and percent stay empty unless given, as for an error or start phase.
InstallStatus Status(InstallPhase code, std::optional<ComponentType> type = {}, std::optional<double> percent = {}) {
  InstallStatus s;
  s.code = code;
  s.component = type;
  s.percent = percent;
  return s;
}

// A box in its own modal loop over the installer window: a thread timer draws the window with
// the box and its shadow blended over it, as the system composes a layered window, once the box
// is shown; then closes the box.
struct BoxShot {
  const wchar_t* window_class = nullptr;
  std::wstring path;
  UINT dpi = 96;
  DuiLib::WindowImplBase* owner = nullptr;
  bool written = false;
};
// The thread timer's callback gets no context of its own, so the shot in progress is reached here;
// it is set only while ShootBox's `show` runs.
BoxShot* g_box_shot = nullptr;

// As when the window moves to a monitor of that DPI: the system proposes its size scaled.
void MoveToDpi(DuiLib::WindowImplBase& window, UINT dpi) {
  const UINT old = window.m_pm.GetDpi();
  if (dpi == old) return;
  RECT rect{};
  ::GetWindowRect(window.GetHWND(), &rect);
  rect.right = rect.left + ::MulDiv(rect.right - rect.left, static_cast<int>(dpi), static_cast<int>(old));
  rect.bottom = rect.top + ::MulDiv(rect.bottom - rect.top, static_cast<int>(dpi), static_cast<int>(old));
  ::SendMessageW(window.GetHWND(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&rect));
}

// Fires inside the box's modal loop; until a window of the box's class exists on this thread it
// returns and waits for the next tick, and once it has one it kills the timer, so it draws only
// once.
void CALLBACK RenderBox(HWND, UINT, UINT_PTR id, DWORD) {
  if (!g_box_shot) return;
  HWND box = ::FindWindowW(g_box_shot->window_class, nullptr);
  if (!box || ::GetWindowThreadProcessId(box, nullptr) != ::GetCurrentThreadId()) return;
  ::KillTimer(nullptr, id);
  auto* window = reinterpret_cast<DuiLib::WindowImplBase*>(::GetWindowLongPtrW(box, GWLP_USERDATA));
  DuiLib::WindowImplBase& owner = *g_box_shot->owner;
  // The owner is rescaled before the box, and the box is centred afterwards, so it sits over the
  // owner at its new size.
  MoveToDpi(owner, g_box_shot->dpi);
  MoveToDpi(*window, g_box_shot->dpi);
  window->CenterWindow();
  DuiLib::ui_test::PumpUntilIdle(100);
  RECT below_rect{}, box_rect{};
  ::GetWindowRect(owner.GetHWND(), &below_rect);
  ::GetWindowRect(box, &box_rect);
  // The box's frame is laid over the owner's drawing at the box's offset from the owner's top left
  // corner.
  const auto shot = DuiLib::ui_test::Over(DuiLib::ui_test::Render(owner), DuiLib::ui_test::RenderFrame(*window),
                                          POINT{box_rect.left - below_rect.left, box_rect.top - below_rect.top});
  // The box with a strip of the window around it: the whole window adds nothing to look at.
  const int around = window->m_pm.Scale(16);
  // Clamped to the drawing, so a box near an edge gets a narrower strip on that side.
  const int left = std::max<int>(0, box_rect.left - below_rect.left - around);
  const int top = std::max<int>(0, box_rect.top - below_rect.top - around);
  const int right = std::min<int>(shot.width, box_rect.right - below_rect.left + around);
  const int bottom = std::min<int>(shot.height, box_rect.bottom - below_rect.top + around);
  DuiLib::ui_test::Bitmap cut;
  cut.width = std::max(0, right - left);
  cut.height = std::max(0, bottom - top);
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) cut.pixels.push_back(shot.At(x, y));
  }
  // Only a non-empty cut that was written counts.
  g_box_shot->written = cut.width > 0 && cut.height > 0 && WritePng(g_box_shot->path, cut);
  // Closing the box ends its modal loop, which lets `show` return in ShootBox.
  window->Close(8);
}

// Swaps in a config of its own for the call and restores the previous one afterwards; prints the
// path whether or not the shot was written.
bool ShootBox(const wchar_t* window_class, const std::wstring& path, UINT dpi,
              const std::function<void(HWND owner)>& show) {
  GConfig config(std::vector<std::wstring>{L"CorvaneInstaller.exe"});
  config.install_dir = L"C:\\Program Files\\Pelkrow\\Corvane";
  config.disk_list = {DiskInfo{L"C:/", 512ull << 30, 126ull << 30, true, true, false, true}};
  // Always returns the fixed list, whatever the argument.
  config.disk_sources.list_fixed_drives = [list = config.disk_list](uint64_t) { return list; };
  GConfig* saved = g_config;
  g_config = &config;
  bool written = false;
  {
    // The boxes open over the installing card.
    InstallWindow owner;
    if (owner.CreateMainWindow()) {
      owner.ShowStartUI();
      owner.SwitchCard("installing_card");
      owner.OnInstallStatus(Status(InstallPhase::kDownloading, ComponentType::kMain, 42.5));
      ::ShowWindow(owner.GetHWND(), SW_SHOWNOACTIVATE);
      DuiLib::ui_test::PumpUntilIdle();
      BoxShot shot{window_class, path, dpi, &owner};
      g_box_shot = &shot;
      // A thread timer every 10 ms, with no window, dispatched by the box's modal loop.
      const UINT_PTR timer = ::SetTimer(nullptr, 0, 10, RenderBox);
      show(owner.GetHWND());
      ::KillTimer(nullptr, timer);
      g_box_shot = nullptr;
      written = shot.written;
    }
  }
  // Restored only after the window in the block above is gone, so the window never runs with the
  // old config.
  g_config = saved;
  std::printf("%ls\n", path.c_str());
  return written;
}

}  // namespace

// Exits with 2 on bad usage, 1 when the skin cannot be loaded or any shot fails, 0 otherwise.
int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_shots <output folder> [--installer=<CorvaneInstaller.exe>]\n");
    return 2;
  }
  const std::wstring out = std::wstring(argv[1]) + L"\\";
  std::wstring installer;
  for (int i = 2; i < argc; ++i) {
    std::wstring arg = argv[i];
    // 12 is the length of "--installer="; the last such option wins.
    if (arg.rfind(L"--installer=", 0) == 0) installer = arg.substr(12);
  }
  if (installer.empty()) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    installer = self;
    // Keeps this program's folder, separator included, and names the installer beside it.
    installer = installer.substr(0, installer.find_last_of(L"\\/") + 1) + L"CorvaneInstaller.exe";
  }
  // Loaded as data and image resources only: its code never runs, only the skin is read from it.
  HMODULE skin = ::LoadLibraryExW(installer.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!skin || !SetUpWindowSkin(skin)) {
    std::fprintf(stderr, "no skin in %ls\n", installer.c_str());
    return 1;
  }
  DuiLib::CPaintManagerUI::SetInstance(::GetModuleHandleW(nullptr));
  // Held for the whole run, so every window made below sees the quiet services.
  auto services = g_window_services.Override(QuietServices());

  struct Shot {
    const wchar_t* name;
    uint32_t flags;
    int32_t exit_code;
    std::vector<InstallStatus> statuses;
    const char* card;
    std::string app_id = {};
    std::string display_name = {};
    // Bytes of disk space required; 20ll << 30 is 20 GiB, and 0 shows the card with no
    // requirement.
    int64_t need = 0;
    // 0 leaves the carousel as it starts; another number is passed to ShowCarouselPicture.
    int carousel = 0;
    bool repair = false;  // the store installed but incomplete
    UINT dpi = 96;        // drawn as on a monitor of this DPI
  } shots[] = {
      {L"start", 0, 0, {}, "install_start_card"},
      {L"app_logo", 0, 0, {}, "install_start_card", "com.pelkrow.demo", "星际远航"},
      {L"custom", 0, 0, {}, "custom_install_card", {}, {}, 20ll << 30},
      {L"custom_no_need", 0, 0, {}, "custom_install_card"},
      {L"custom_engine", kFlagTargetIsEngine, 0, {}, "custom_install_card"},
      {L"custom_repair", 0, 0, {}, "custom_install_card", {}, {}, 20ll << 30, 0, true},
      {L"installing_start", 0, 0, {}, "installing_card"},
      {L"downloading", 0, 0, {Status(InstallPhase::kDownloading, ComponentType::kMain, 42.5)}, "installing_card"},
      {L"installing_carousel", 0, 0, {Status(InstallPhase::kDownloading, ComponentType::kMain, 12.0)},
       "installing_card", {}, {}, 0, 2},
      {L"preparing", kFlagShowAppInstall, 0, {Status(InstallPhase::kInstallStart), Status(InstallPhase::kInstalling)},
       "installing_card"},
      {L"installing", 0, 0, {Status(InstallPhase::kInstallStart), Status(InstallPhase::kInstalling, ComponentType::kBox)},
       "installing_card"},
      {L"network_error", 0, 2, {Status(InstallPhase::kDownloading, ComponentType::kMain, 63.0),
                                Status(InstallPhase::kError)}, "installing_card"},
      {L"install_error", 0, 5, {Status(InstallPhase::kInstalling, ComponentType::kMain), Status(InstallPhase::kError)},
       "installing_card"},
      {L"start_150", 0, 0, {}, "install_start_card", {}, {}, 0, 0, false, 144},
      {L"custom_200", 0, 0, {}, "custom_install_card", {}, {}, 20ll << 30, 0, false, 192},
  };
  int failures = 0;
  for (const auto& shot : shots) {
    GConfig config(std::vector<std::wstring>{L"CorvaneInstaller.exe"});
    config.flags = shot.flags;
    config.exit_code = shot.exit_code;
    config.install_dir = L"C:\\Program Files\\Pelkrow\\Corvane";
    config.config.app_id = shot.app_id;
    config.config.display_name = shot.display_name;
    config.disk_space_required = shot.need;
    // A drive of its own, so that the space line shows the same on every machine.
    config.disk_list = {DiskInfo{L"C:/", 512ull << 30, 126ull << 30, true, true, false, true}};
    config.disk_sources.list_fixed_drives = [list = config.disk_list](uint64_t) { return list; };
    GConfig* saved = g_config;
    g_config = &config;
    WindowServices shot_services = QuietServices();
    shot_services.is_cvn_installed = [repair = shot.repair] { return repair; };
    auto scoped_services = g_window_services.Override(shot_services);
    {
      InstallWindow window;
      if (window.CreateMainWindow()) {
        // Width and height come from 664×480 at 96 DPI: 144 gives 996×720 and 192 gives 1328×960.
        if (shot.dpi != window.m_pm.GetDpi()) {
          // As when the window moves to a monitor of that DPI.
          RECT rect{};
          ::GetWindowRect(window.GetHWND(), &rect);
          rect.right = rect.left + ::MulDiv(664, static_cast<int>(shot.dpi), 96);
          rect.bottom = rect.top + ::MulDiv(480, static_cast<int>(shot.dpi), 96);
          ::SendMessageW(window.GetHWND(), WM_DPICHANGED, MAKEWPARAM(shot.dpi, shot.dpi),
                         reinterpret_cast<LPARAM>(&rect));
        }
        window.ShowStartUI();
        // ShowStartUI already shows the start card, so only the other two cards need a switch.
        if (std::string(shot.card) == "custom_install_card") window.SwitchCard("custom_install_card");
        if (std::string(shot.card) == "installing_card") window.SwitchCard("installing_card");
        if (shot.carousel) window.ShowCarouselPicture(shot.carousel);
        // Applied in order, so a progress status followed by an error shows the error over that
        // progress.
        for (const auto& status : shot.statuses) window.OnInstallStatus(status);
        DuiLib::ui_test::PumpUntilIdle();
        const auto bitmap = DuiLib::ui_test::Render(window);
        const std::wstring path = out + L"window_" + shot.name + L".png";
        if (!WritePng(path, bitmap)) ++failures;
        std::printf("%ls\n", path.c_str());
      } else {
        // A window that could not be created counts as a failure, with nothing written.
        ++failures;
      }
    }
    // Restored after the window's block, as in ShootBox.
    g_config = saved;
  }
  // The boxes, with nothing reported or sent; the question box also at 150 % and 200 %.
  auto box_services = g_box_services.Override(BoxServices{});
  const FeedbackGroupLink link;
  // An empty suffix names the 96 DPI shot.
  for (const auto& [suffix, dpi] : {std::pair{L"", 96u}, std::pair{L"_150", 144u}, std::pair{L"_200", 192u}}) {
    if (!ShootBox(L"corvane_install_messagebox", out + L"messagebox_two_buttons" + suffix + L".png", dpi,
                  [&](HWND owner) {
                    TinyMessageBox::Show(owner, "quit_install_card", "installing_card", L"退出安装",
                                         L"确定要退出安装PelkrowPavoro程序吗？", link, L"退出", L"取消");
                  }))
      ++failures;
  }
  if (!ShootBox(L"corvane_install_messagebox", out + L"messagebox_one_button.png", 96, [&](HWND owner) {
        // An empty second label gives the box with a single button.
        TinyMessageBox::Show(owner, "install_app_failed_card", "installing_card", L"Demo安装失败",
                             L"请重新安装，错误码50000002", link, L"取消安装", L"");
      }))
    ++failures;
  if (!ShootBox(L"corvane_install_feedback_box", out + L"feedback_box.png", 96,
                [&](HWND owner) { FeedbackTipBox::Show(owner, "installing_card", link); }))
    ++failures;
  ::FreeLibrary(skin);
  return failures ? 1 : 0;
}

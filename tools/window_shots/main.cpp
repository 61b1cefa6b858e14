// Renders the installer window in each install state into PNG files, for people to look at.
// Usage: window_shots.exe <output folder>. Runs the real window code over the skin inside
// CorvaneInstaller.exe (beside this program or given by --installer=<path>), with nothing
// outside it: no engine, no store, no boxes.
#include <windows.h>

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

void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  out->insert(out->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
}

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
  const bool ok = ::WriteFile(file, png.data(), static_cast<DWORD>(png.size()), &written, nullptr) && written == png.size();
  ::CloseHandle(file);
  return ok;
}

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

InstallStatus Status(InstallPhase code, std::optional<ComponentType> type = {}, std::optional<double> percent = {}) {
  InstallStatus s;
  s.code = code;
  s.component = type;
  s.percent = percent;
  return s;
}

// A box in its own modal loop: a thread timer renders it once it is shown, then closes it.
struct BoxShot {
  const wchar_t* window_class = nullptr;
  std::wstring path;
  bool written = false;
};
BoxShot* g_box_shot = nullptr;

void CALLBACK RenderBox(HWND, UINT, UINT_PTR id, DWORD) {
  if (!g_box_shot) return;
  HWND box = ::FindWindowW(g_box_shot->window_class, nullptr);
  if (!box || ::GetWindowThreadProcessId(box, nullptr) != ::GetCurrentThreadId()) return;
  ::KillTimer(nullptr, id);
  auto* window = reinterpret_cast<DuiLib::WindowImplBase*>(::GetWindowLongPtrW(box, GWLP_USERDATA));
  DuiLib::ui_test::PumpUntilIdle(100);
  g_box_shot->written = WritePng(g_box_shot->path, DuiLib::ui_test::Render(*window));
  window->Close(8);
}

bool ShootBox(const wchar_t* window_class, const std::wstring& path, const std::function<void()>& show) {
  BoxShot shot{window_class, path};
  g_box_shot = &shot;
  const UINT_PTR timer = ::SetTimer(nullptr, 0, 10, RenderBox);
  show();
  ::KillTimer(nullptr, timer);
  g_box_shot = nullptr;
  std::printf("%ls\n", path.c_str());
  return shot.written;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_shots <output folder> [--installer=<CorvaneInstaller.exe>]\n");
    return 2;
  }
  const std::wstring out = std::wstring(argv[1]) + L"\\";
  std::wstring installer;
  for (int i = 2; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (arg.rfind(L"--installer=", 0) == 0) installer = arg.substr(12);
  }
  if (installer.empty()) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    installer = self;
    installer = installer.substr(0, installer.find_last_of(L"\\/") + 1) + L"CorvaneInstaller.exe";
  }
  HMODULE skin = ::LoadLibraryExW(installer.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!skin || !SetUpWindowSkin(skin)) {
    std::fprintf(stderr, "no skin in %ls\n", installer.c_str());
    return 1;
  }
  DuiLib::CPaintManagerUI::SetInstance(::GetModuleHandleW(nullptr));
  auto services = g_window_services.Override(QuietServices());

  struct Shot {
    const wchar_t* name;
    uint32_t flags;
    int32_t exit_code;
    std::vector<InstallStatus> statuses;
    const char* card;
    std::string app_id = {};
    std::string display_name = {};
    int64_t need = 0;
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
        if (std::string(shot.card) == "custom_install_card") window.SwitchCard("custom_install_card");
        if (std::string(shot.card) == "installing_card") window.SwitchCard("installing_card");
        if (shot.carousel) window.ShowCarouselPicture(shot.carousel);
        for (const auto& status : shot.statuses) window.OnInstallStatus(status);
        DuiLib::ui_test::PumpUntilIdle();
        const auto bitmap = DuiLib::ui_test::Render(window);
        const std::wstring path = out + L"window_" + shot.name + L".png";
        if (!WritePng(path, bitmap)) ++failures;
        std::printf("%ls\n", path.c_str());
      } else {
        ++failures;
      }
    }
    g_config = saved;
  }
  // The boxes, with nothing reported or sent.
  auto box_services = g_box_services.Override(BoxServices{});
  const FeedbackGroupLink link;
  if (!ShootBox(L"corvane_install_messagebox", out + L"messagebox_two_buttons.png", [&] {
        TinyMessageBox::Show(nullptr, "quit_install_card", "installing_card", L"退出安装",
                             L"确定要退出安装PelkrowPavoro程序吗？", link, L"退出", L"取消");
      }))
    ++failures;
  if (!ShootBox(L"corvane_install_messagebox", out + L"messagebox_one_button.png", [&] {
        TinyMessageBox::Show(nullptr, "install_app_failed_card", "installing_card", L"Demo安装失败",
                             L"请重新安装，错误码50000002", link, L"取消安装", L"");
      }))
    ++failures;
  if (!ShootBox(L"corvane_install_feedback_box", out + L"feedback_box.png",
                [&] { FeedbackTipBox::Show(nullptr, "installing_card", link); }))
    ++failures;
  ::FreeLibrary(skin);
  return failures ? 1 : 0;
}

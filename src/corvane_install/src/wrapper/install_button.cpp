// The install button: the installing card, the user's choices into the configuration, the
// engine on its own thread and the reports; without an engine the completion path at once.
#include <filesystem>

#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "global_config.h"
#include "log/logger.h"
#include "wrapper/disk_space.h"
#include "wrapper/install_window.h"

using namespace DuiLib;

void InstallWindow::WriteInstallChoices() {
  GConfig& config = GetGConfig();
  if (install_path_edit_) config.install_dir = install_path_edit_->GetText();
  config.data_dir = DataFolderOf(config.install_dir);
  config.component_dir = (std::filesystem::path(config.data_dir) / L"Component").wstring();
  auto selected = [](COptionUI* option) -> uint32_t { return option && option->IsSelected() ? 1 : 0; };
  config.config.create_desktop_link = selected(desktop_link_option_);
  config.config.create_start_menu_link = selected(start_menu_option_);
  config.config.auto_start_market = selected(auto_start_option_);
}

void InstallWindow::StartInstall() {
  GConfig& config = GetGConfig();
  SwitchCard(current_card_, "installing_card", auto_install_);
  if (engine_) {
    WriteInstallChoices();
    if (config.install_ui == 1 && services_.send_installer_state)
      services_.send_installer_state("start_install", config.sdk_product,
                                     static_cast<int32_t>(reinterpret_cast<intptr_t>(GetHWND())));
    const InstallThreadStart started = StartInstallThread();
    if (started != InstallThreadStart::kStarted) LOG("install thread not started");
    // Nothing will send this run a status: it ends as a failed install ends, failure text, box
    // and all (the exit code is set and reported already).
    if (started == InstallThreadStart::kNotStarted) OnInstallStatus(InstallStatus{InstallPhase::kError});
    auto setup = [](const std::optional<uint32_t>& value) { return std::string(value.value_or(0) ? "enable" : "disable"); };
    if (services_.report_click)
      services_.report_click("install_start_card", "install_btn",
                             {{"setup_create_start_menu_link", setup(config.config.create_start_menu_link)},
                              {"setup_create_desktop_link", setup(config.config.create_desktop_link)},
                              {"setup_auto_start_market", setup(config.config.auto_start_market)}});
    const int64_t now_ns = CounterNowNs();
    const int64_t spent_ms = start_page_time_ns_ ? (now_ns - start_page_time_ns_) / 1000000 : 0;
    if (services_.report_installer_stage) services_.report_installer_stage(4, 0, 0, spent_ms, 0);
    const DiskInfo disk = GetDirectoryDiskInfo(config.install_dir);
    const bool is_default = !config.default_drive_root.empty() && disk.Root == config.default_drive_root;
    if (services_.report_install_to_disk)
      services_.report_install_to_disk(WideToUtf8(disk.Root), disk.SSD, disk.Enough, is_default,
                                       config.config.app_id.value_or(""), std::to_string(disk.Total));
    return;
  }
  if (services_.is_cvn_installed() && services_.client_type && services_.client_type() == 1) {
    ShowBox(Box("lite_version_refuse_card", L"环境检测不支持", L"当前设备无法运行软件，期待您再次回来", L"取消安装"));
    Exit();
    // The run is over: no completion, no links, no store launch after a refusal.
    return;
  }
  InstallStatus preparing;
  preparing.code = InstallPhase::kInstalling;
  OnInstallStatus(preparing);
  InstallStatus complete;
  complete.code = InstallPhase::kComplete;
  OnInstallStatus(complete);
}

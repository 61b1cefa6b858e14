#pragma once
// The one process-wide configuration: the install configuration, the parsed command line,
// the flags word, folders, the exit code and the experiment id. Built during static
// initialisation, before WinMain, by parsing the command line.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "install_config.h"
#include "install_folders.h"
#include "probe/drives.h"
#include "tool/auto_continue_install.h"

// Bits of the flags word; the word starts as `ctrl_code`.
enum ConfigFlag : uint32_t {
  kFlagCheckEnvironment = 1u << 0,
  kFlagTargetIsEngine = 1u << 1,
  kFlagShowAppInstall = 1u << 2,
  kFlagUninstallOnCancel = 1u << 3,
};



// Where the install configuration's sources come from; tests replace them.
struct ConfigSources {
  std::function<std::wstring()> exe_path;
  // The server's configuration for a file-name stem; "" when it has none. It gives up soon
  // after `abort` is set.
  std::function<std::string(const std::string& source_id, const std::atomic<bool>& abort)> fetch_install_source;
  // How long start-up waits for that answer before it goes on without it.
  std::chrono::milliseconds install_source_wait{10000};
  std::function<HMODULE()> resource_module;
  std::function<bool()> is_cvn_installed;
  std::function<std::wstring()> installed_main_version;
  std::function<std::optional<ContinueInstallTask>()> read_task;
  std::function<void(const std::string&, int32_t, int32_t)> remove_task;
  std::function<void(int32_t action, int32_t result, const std::string& source, int32_t count, int32_t extra)>
      report_task;

  static ConfigSources Process();
};

class GConfig {
 public:
  // The process's one configuration, parsed from its own command line.
  static GConfig& Instance();

  GConfig();
  // Parses the given arguments (program first) in place of the process's command line.
  explicit GConfig(const std::vector<std::wstring>& arguments);
  ~GConfig();  // Shutdown()
  GConfig(const GConfig&) = delete;
  GConfig& operator=(const GConfig&) = delete;

  // Ends what the configuration still runs in the background (an unanswered install-source
  // request): aborts it and joins it within `bound`. True when nothing is left running. The
  // start-up's shutdown sequence calls it before the process's statics go away.
  bool Shutdown(std::chrono::milliseconds bound = std::chrono::seconds(5));

  void InitInstallConfig();
  void ReadInstallConfig();
  void ParseCmd();
  void ParsePseudoProtocolRid();
  void ApplyInstallConfig(const InstallConfig& record) { config = record; }
  std::string GetExpId();

  // The install drive and the install, data and component folders derived from it.
  void InitDefaultDirectory();
  // Only for an SDK install or an explicit install folder; reports "installer_disk_confirm".
  wchar_t GetSuitableDisk();
  // The fixed drives, best first, judged against the space the handed-over app needs.
  void RefreshDiskList();
  // The same without asking the gateway for the need again: the drives' facts only.
  void RefreshDriveFacts();

  // The app's identity and the drive list change while the run goes on: the window's thread
  // changes them (an app detail, a peer's parameters, the space refresh every 3 s) while IPC
  // handlers, the engine and reports on any thread read them. Changes go only through these
  // setters; a thread other than the window's reads only the copies these give.
  struct AppIdentity {
    std::string app_id;
    std::string display_name;
    int32_t app_type = 0;
  };
  AppIdentity GetAppIdentity() const;
  void SetAppId(const std::string& app_id);
  void SetAppDetail(const std::string& display_name, int32_t app_type);
  std::vector<DiskInfo> GetDiskList() const;
  void SetDiskList(std::vector<DiskInfo> list);

  InstallConfig config;
  uint32_t flags = 0;
  uint32_t continue_install_count = 0;
  int32_t from = 0;
  cmdline::parser cmd_parser;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  bool use_outer_resource = false;
  uint64_t parent_installer_window_handle = 0;
  std::optional<int32_t> window_top;
  std::optional<int32_t> window_left;
  int32_t exit_code = 0;
  std::wstring component_dir;
  std::wstring install_dir;
  std::wstring data_dir;
  std::vector<DiskInfo> disk_list;
  // Root of the drive InitDefaultDirectory chose, as the list writes roots ("D:/"): the list
  // itself is refreshed and re-sorted while the window shows.
  std::wstring default_drive_root;
  int64_t disk_space_required = kDefaultDiskSpaceRequired;
  std::wstring install_directory_option;
  std::wstring download_directory;
  bool authorize_option_on = false;
  std::vector<CarouselItem> carousel_items;
  bool desktop_link_chosen = false;
  std::string sdk_product;
  int32_t install_ui = 0;
  int32_t engine_type = 0;
  int32_t install_action = 0;
  int32_t install_by_sdk = 0;
  bool app_install_handed_over = false;
  std::string exp_id;
  // The component list's version of the store product.
  std::string corvane_main_version;
  std::string install_source;
  std::string rid;
  int32_t disk_strategy = -1;
  // Written by the install thread when the engine starts, read by the window for its reports.
  std::atomic<int64_t> install_start_time_ns{0};
  std::string window_config;
  // Set when the caller's own pseudo-protocol went to the store; the window then sends none of its own.
  bool protocol_sent = false;
  // The flags word's environment-check bits as first read (GetEnvCheckFlags); read once.
  std::once_flag env_check_flags_once;
  uint32_t env_check_flags = 0;
  std::mutex exp_id_mutex;
  bool app_from_caller = false;
  std::string app_detail_json;

  ConfigSources sources = ConfigSources::Process();
  DiskSources disk_sources = DiskSources::Process();

 private:
  void DeclareOptions();
  std::string FetchInstallSource(const std::string& source_id);

  // Guards config.app_id, config.display_name, config.app_type and disk_list against the
  // window's changes.
  mutable std::mutex shared_fields_mutex_;

  // The install-source request's thread, kept so that shutdown can end it.
  struct BackgroundFetch {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::string reply;
    std::atomic<bool> abort{false};
  };
  std::shared_ptr<BackgroundFetch> fetch_;
  std::thread fetch_thread_;
};

// The pointer every part of the program reaches the configuration through.
extern GConfig* g_config;
GConfig& GetGConfig();

bool IsSilentMode(const GConfig& config);
bool HasTargetApp(const GConfig& config);
bool IsSourceFromSdk(const GConfig& config);
bool IsSilentMode();
bool HasTargetApp();
bool IsSourceFromSdk();

// The program's own file version, "1.0.0.0" when it cannot be read.
std::string GetInstallVersion();

/*
 * Builds the one process-wide GConfig during static initialisation by declaring the command-line
 * options and parsing them. InitInstallConfig then assembles the install-source JSON from one of
 * two places: a stored continue-install task, or a chain of background server request keyed by the
 * executable's stem, then the embedded resource, then a default. It merges a `from-source` patch
 * over that JSON, blanks refused values, applies the result as the InstallConfig record and keeps
 * it as text. ParseCmd writes single options over record fields and members. Because
 * InitInstallConfig resets `flags` from ctrl_code, the flag bits ParseCmd sets survive only if it
 * runs afterwards.
 */
#include "global_config.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/bounded_json.h"
#include "base/detached_thread.h"
#include "base/parse_url.h"
#include "data/install_source_fetcher.h"
#include "base/system_helpers.h"
#include "log/logger.h"
#include "product/installed_state.h"
#include "product/multi_inst.h"
#include "tool/installer_report.h"

using nlohmann::json;

namespace {

// Id of the RCDATA resource in the executable whose bytes are the fallback install-source JSON.
constexpr int kInstallConfigResource = 109;
// Cap in UTF-16 units on the executable's stem used as the source id; a 50-unit stem is cut to its
// first 40.
constexpr size_t kSourceIdUnits = 40;
// Package names starting with this prefix belong to SDK installs, so HasTargetApp treats them as
// having no target app.
constexpr char kSdkAppPrefix[] = "com.pccvnsdk.install.";

// The 31 options of an install run, in declaration order (the folder chooser's two follow).
constexpr const char* kIntOptions[] = {
    "mode",          "pullup-type",  "show-install-tips",     "disable-self-update", "full-install",
    "auto-start-market", "client-type", "create-desktop-link", "create-start-menu-link", "engine-type",
    "install-action", "install-ui", "app-install-mode",       "auto-authorize",      "auto-continue-install",
    "install-by-sdk", "check-environment", "install-product-type", "from"};
// Options read as wide strings, each defaulting to empty.
constexpr const char* kTextOptions[] = {"app-id",           "from-source",    "install-directory", "download-directory",
                                        "pseudo-protocol", "sdk-product",    "window-config"};

// Copies the resource's bytes into a string sized by SizeofResource, since the data need not end
// in a NUL; returns empty whenever the resource is missing or cannot be loaded or locked.
std::string ResourceText(HMODULE module) {
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(kInstallConfigResource), RT_RCDATA);
  if (!found) return {};
  HGLOBAL loaded = ::LoadResource(module, found);
  if (!loaded) return {};
  const char* bytes = static_cast<const char*>(::LockResource(loaded));
  if (!bytes) return {};
  return std::string(bytes, ::SizeofResource(module, found));
}

// A value from outside that later reaches a path, a URL or a command line is dropped when it
// does not have the shape of its kind.
void RefuseUnsafeValues(json& value) {
  // A null from a failed parse, or an array, has no members to check.
  if (!value.is_object()) return;
  auto app_id = value.find("app_id");
  if (app_id != value.end() && app_id->is_string() && !IsAcceptableAppId(app_id->get_ref<const std::string&>())) {
    // Dumping with the replace handler keeps invalid UTF-8 in the refused value from throwing
    // while it is logged.
    LOG("refused app id: {}", app_id->dump(-1, ' ', false, json::error_handler_t::replace));
    *app_id = "";
  }
  auto url = value.find("client_pseudo_protocol");
  if (url != value.end() && url->is_string() && !IsAcceptablePseudoProtocol(url->get_ref<const std::string&>())) {
    LOG("refused pseudo protocol: {}", url->dump(-1, ' ', false, json::error_handler_t::replace));
    *url = "";
  }
}

// Sets or clears `bit` and leaves the others alone; flags 0b101 with bit 0b100 turned off gives
// 0b001.
void SetFlag(uint32_t& flags, uint32_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); }

}  // namespace

// Binds every source to the running process: its executable path, the network fetch, its own
// module's resources, the installed-product queries and the continue-install task store.
ConfigSources ConfigSources::Process() {
  ConfigSources sources;
  sources.exe_path = [] { return GetExePath(); };
  sources.fetch_install_source = [](const std::string& source_id, const std::atomic<bool>& abort) {
    // Passes the address of the caller's atomic so the fetch can see an abort set after it
    // started.
    return data::GetInstallSource(source_id, &abort);
  };
  sources.resource_module = [] { return ::GetModuleHandleW(nullptr); };
  sources.is_cvn_installed = [] { return IsCvnInstalled(); };
  sources.installed_main_version = [] { return MultiInst::GetInstance().GetMainVersion(); };
  sources.read_task = [] { return TryGetContinueInstallTaskInfo(); };
  sources.remove_task = [](const std::string& source, int32_t count, int32_t extra) {
    RemoveContinueInstallTask(source, count, extra);
  };
  sources.report_task = [](int32_t action, int32_t result, const std::string& source, int32_t count, int32_t extra) {
    auto_continue_install::report(action, result, source, count, extra);
  };
  return sources;
}

GConfig& GConfig::Instance() {
  // A function-local static is built on first call; the g_config initialiser below makes that call
  // during static initialisation.
  static GConfig instance;
  return instance;
}

// Forces the configuration, and with it the parse of the command line, before WinMain.
GConfig* g_config = &GConfig::Instance();
// From then on the installer's events, a layer below, read it through their port.
[[maybe_unused]] const bool g_installer_report_connected = (ConnectInstallerReport(), true);

GConfig& GetGConfig() { return *g_config; }

// Delegates to the argument constructor with the process's own command line.
GConfig::GConfig() : GConfig(cmdline::ProcessArguments()) {}

GConfig::GConfig(const std::vector<std::wstring>& arguments) {
  // Options must be declared before parsing, so the parser knows each name and its type.
  DeclareOptions();
  cmd_parser.parse(arguments);
}

// Ends the fetch thread before members go away; destroying a still-joinable std::thread would
// terminate the process.
GConfig::~GConfig() { Shutdown(); }

// The request runs on a thread of its own so that a gateway that never answers costs start-up
// at most `install_source_wait`; a late answer is dropped. The thread is kept, not detached:
// Shutdown aborts and joins it, so it is never inside libcurl while the process exits.
std::string GConfig::FetchInstallSource(const std::string& source_id) {
  // Also leaves fetch_thread_ not joinable, which the assignment below needs, since assigning over
  // a joinable std::thread terminates.
  Shutdown();  // at most one request at a time
  // Kept alive by the thread's own copy, so a thread that outlives this call or is abandoned still
  // writes into valid memory.
  auto shared = std::make_shared<BackgroundFetch>();
  // The thread gets its own copy of the function and never touches GConfig.
  auto fetch = sources.fetch_install_source;
  try {
    fetch_thread_ = std::thread([shared, fetch, source_id] {
      // The fetch runs outside the lock, so a waiter is not blocked for the length of the
      // transfer.
      std::string reply = fetch(source_id, shared->abort);
      std::lock_guard lock(shared->mutex);
      shared->reply = std::move(reply);
      shared->done = true;
      shared->done_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    LOG("install source request thread failed: {}", e.what());
    // Without a thread the request runs here, with no time limit.
    return fetch(source_id, shared->abort);
  }
  fetch_ = shared;
  std::unique_lock lock(shared->mutex);
  // The predicate covers both a spurious wake-up and an answer that arrived before the wait began.
  if (!shared->done_cv.wait_for(lock, sources.install_source_wait, [&] { return shared->done; })) {
    LOG("install source request unanswered after {} ms", sources.install_source_wait.count());
    // The thread still stores its reply into `shared` later, but nothing reads it again.
    return std::string();
  }
  // Copied while the lock is still held.
  return shared->reply;
}

bool GConfig::Shutdown(std::chrono::milliseconds bound) {
  // After a join or an abandon the thread is no longer joinable, so a repeated call returns true
  // at once.
  if (!fetch_thread_.joinable()) return true;
  std::shared_ptr<BackgroundFetch> shared = std::move(fetch_);
  // Atomic, so it is set without the mutex; the fetch polls it.
  shared->abort = true;
  bool done = false;
  {
    std::unique_lock lock(shared->mutex);
    done = shared->done_cv.wait_for(lock, bound, [&] { return shared->done; });
  }
  if (done) {
    fetch_thread_.join();
    return true;
  }
  // Still inside the transfer after the bound: the process must not wait for ever on it.
  LOG("install source request did not end within {} ms", bound.count());
  // The abandoned thread keeps `shared` alive through its own copy, so its final writes stay
  // valid.
  base::AbandonThread(std::move(fetch_thread_));
  return false;
}

void GConfig::DeclareOptions() {
  // Each option is optional with a zero or empty default; exist() tells a given option from its
  // default.
  cmd_parser.add<uint64_t>("force-channel", 0, "", false, 0);
  for (const char* name : kIntOptions) cmd_parser.add<int32_t>(name, 0, "", false, 0);
  for (const char* name : kTextOptions) cmd_parser.add<std::wstring>(name, 0, "", false, L"");
  cmd_parser.add<int32_t>("use-outer-resource", 0, "", false, 0);
  // The window handle travels as a plain integer.
  cmd_parser.add<uint64_t>("parent-installer-window-handle", 0, "", false, 0);
  cmd_parser.add<int32_t>("window-top", 0, "", false, 0);
  cmd_parser.add<int32_t>("window-left", 0, "", false, 0);
  // The folder chooser's run, started by an elevated window as the desktop's user: the channel
  // to hand the path back on, and the window to own the dialog.
  cmd_parser.add<std::wstring>("folder-chooser", 0, "", false, L"");
  cmd_parser.add<uint64_t>("folder-chooser-owner", 0, "", false, 0);
}

GConfig::AppIdentity GConfig::GetAppIdentity() const {
  std::lock_guard lock(shared_fields_mutex_);
  // Returns copies taken under the lock; absent fields come back as "" and 0.
  return AppIdentity{config.app_id.value_or(""), config.display_name.value_or(""), config.app_type.value_or(0)};
}

void GConfig::SetAppId(const std::string& app_id) {
  std::lock_guard lock(shared_fields_mutex_);
  config.app_id = app_id;
}

void GConfig::SetAppDetail(const std::string& display_name, int32_t app_type) {
  std::lock_guard lock(shared_fields_mutex_);
  config.display_name = display_name;
  config.app_type = app_type;
}

std::vector<DiskInfo> GConfig::GetDiskList() const {
  std::lock_guard lock(shared_fields_mutex_);
  return disk_list;
}

void GConfig::SetDiskList(std::vector<DiskInfo> list) {
  std::lock_guard lock(shared_fields_mutex_);
  disk_list = std::move(list);
}

std::string GConfig::GetExpId() {
  // exp_id is written elsewhere under the same mutex.
  std::lock_guard lock(exp_id_mutex);
  return exp_id;
}

void GConfig::ReadInstallConfig() {
  // A path such as C:\dl\game_setup.exe gives the stem "game_setup".
  std::wstring stem = std::filesystem::path(sources.exe_path()).stem().wstring();
  if (stem.size() > kSourceIdUnits) stem.resize(kSourceIdUnits);
  // An empty reply, a failure and a timeout all fall through to the resource.
  install_source = FetchInstallSource(WideToUtf8(stem));
  if (install_source.empty()) install_source = ResourceText(sources.resource_module());
  if (install_source.empty()) {
    LOG("get install source from resource failed! use default");
    install_source = kDefaultInstallSourceText;
  }
}

void GConfig::InitInstallConfig() {
  // A continue-install run takes its JSON from the stored task instead of fetching it.
  if (cmd_parser.exist("auto-continue-install")) {
    app_from_caller = true;
    std::optional<ContinueInstallTask> task = sources.read_task();
    // Only counts 1 and 2 are accepted; with no task or any other count, the failure is reported
    // and the rest of the method is skipped, flags word included.
    if (!task || (task->count != 1 && task->count != 2)) {
      LOG("auto continue install but not find task info. abort!!");
      sources.report_task(5, 0, task ? task->installer_param : std::string(), task ? task->count : 0, 0);
      return;
    }
    install_source = task->installer_param;
    // The cast cannot lose anything, since count is 1 or 2 here.
    continue_install_count = static_cast<uint32_t>(task->count);
    sources.remove_task(task->installer_param, task->count, 0);
  } else {
    ReadInstallConfig();
  }
  LOG("install source: {}", install_source);

  json value;
  try {
    // On a parse error `value` becomes null and the steps below still run.
    value = base::ParseBoundedJson(install_source);
  } catch (const json::exception& e) {
    LOG("parse install json failed: {} raw: {}", e.what(), install_source);
    value = nullptr;
  }

  if (cmd_parser.exist("from-source")) {
    const std::string patch_text = WideToUtf8(cmd_parser.get<std::wstring>("from-source"));
    LOG("from source cmd: {}", patch_text);
    try {
      const json patch = base::ParseBoundedJson(patch_text);
      // Set as soon as the patch parses as an object holding app_id, even if the merge that
      // follows throws.
      if (patch.is_object() && patch.contains("app_id")) app_from_caller = true;
      // Merging into a copy leaves `value` untouched when the merge throws halfway.
      json merged = value;
      MergeInstallJson(merged, patch);
      value = std::move(merged);
    } catch (const json::exception&) {
      LOG("merge install json failed. raw: {}", patch_text);
    }
  }

  // Runs after the merge so that values from the patch are checked as well.
  RefuseUnsafeValues(value);

  try {
    InstallConfig record;
    // If this throws, neither config nor install_source change, and install_source keeps the text
    // read earlier.
    InstallConfigFromJson(value, record);
    // The pseudo-protocol URL stays in the record but not in the stored text: the member is
    // emptied in the value itself, so no other member can lose bytes to a textual cut.
    if (record.client_pseudo_protocol && !record.client_pseudo_protocol->empty() && value.is_object()) {
      value["client_pseudo_protocol"] = "";
    }
    // Dumping comes before applying: a dump that throws on invalid UTF-8 leaves both config and
    // install_source as they were.
    std::string text = value.dump();
    ApplyInstallConfig(record);
    install_source = std::move(text);
  } catch (const json::exception&) {
    LOG("json to struct error");
  }
  LOG("install source after merge: {}", install_source);

  if (config.carousel_image_url) {
    for (const auto& url : *config.carousel_image_url) carousel_items.push_back(CarouselItem{false, url, L""});
  }

  if ((!config.corvane_main_version || *config.corvane_main_version == "1.0.0.0") && sources.is_cvn_installed()) {
    config.corvane_main_version = WideToUtf8(sources.installed_main_version());
  }
  // The flags word starts as the record's ctrl_code, or 0 when it has none.
  flags = config.ctrl_code.value_or(0);
}

void GConfig::ParseCmd() {
  auto has = [this](const char* name) { return cmd_parser.exist(name); };
  auto int_of = [this](const char* name) { return cmd_parser.get<int32_t>(name); };
  auto text_of = [this](const char* name) { return cmd_parser.get<std::wstring>(name); };

  // An explicit channel replaces the one from the install JSON; both are logged.
  if (has("force-channel")) {
    const uint64_t channel = cmd_parser.get<uint64_t>("force-channel");
    LOG("[ForceChannel][Origin]:{} [Force]: {}", config.channel_id.value_or(0), channel);
    config.channel_id = channel;
  }
  if (has("install-directory")) install_directory_option = text_of("install-directory");
  if (has("pullup-type")) config.pullup_type = int_of("pullup-type");
  if (has("mode")) config.install_mode = int_of("mode");
  // Any nonzero value means on.
  if (has("show-install-tips")) show_install_tips = int_of("show-install-tips") != 0;
  if (has("disable-self-update")) disable_self_update = int_of("disable-self-update") != 0;
  if (has("full-install")) full_install = int_of("full-install") != 0;
  if (has("auto-start-market")) config.auto_start_market = static_cast<uint32_t>(int_of("auto-start-market"));
  if (has("client-type")) config.client_type = int_of("client-type");
  if (has("create-desktop-link")) config.create_desktop_link = static_cast<uint32_t>(int_of("create-desktop-link"));
  if (has("create-start-menu-link")) {
    config.create_start_menu_link = static_cast<uint32_t>(int_of("create-start-menu-link"));
  }
  if (has("app-id")) {
    const std::string app_id = WideToUtf8(text_of("app-id"));
    // The same shape check as RefuseUnsafeValues; a refused value keeps the app id already in the
    // record.
    if (IsAcceptableAppId(app_id)) {
      config.app_id = app_id;
    } else {
      LOG("refused app id: {}", app_id);
    }
  }
  // Both option-driven flags can set or clear their bit, overriding ctrl_code in either direction.
  if (has("check-environment")) SetFlag(flags, kFlagCheckEnvironment, int_of("check-environment") != 0);
  if (has("install-product-type")) SetFlag(flags, kFlagTargetIsEngine, int_of("install-product-type") != 0);
  // This option can only set its bit: 0 leaves whatever ctrl_code gave.
  if (has("app-install-mode") && int_of("app-install-mode") == 1) flags |= kFlagShowAppInstall;
  if (has("pseudo-protocol")) {
    const std::string url = WideToUtf8(text_of("pseudo-protocol"));
    if (IsAcceptablePseudoProtocol(url)) {
      config.client_pseudo_protocol = url;
    } else {
      LOG("refused pseudo protocol: {}", url);
    }
  }
  if (has("auto-authorize")) config.auto_authorize = int_of("auto-authorize");
  if (has("download-directory")) download_directory = text_of("download-directory");
  if (has("engine-type")) engine_type = int_of("engine-type");
  if (has("install-action")) install_action = int_of("install-action");
  if (has("install-ui")) install_ui = int_of("install-ui");
  if (has("sdk-product")) sdk_product = WideToUtf8(text_of("sdk-product"));
  if (has("window-config")) window_config = WideToUtf8(text_of("window-config"));
  if (has("from")) from = int_of("from");
  if (has("install-by-sdk")) install_by_sdk = int_of("install-by-sdk");
  // Only exactly 1 turns it on; 2 counts as off.
  if (has("use-outer-resource")) use_outer_resource = int_of("use-outer-resource") == 1;
  if (has("parent-installer-window-handle")) {
    parent_installer_window_handle = cmd_parser.get<uint64_t>("parent-installer-window-handle");
  }
  if (has("window-top")) window_top = int_of("window-top");
  if (has("window-left")) window_left = int_of("window-left");
  LOG("[PullupType]: {} [InstallMode]: {} [install_from_sdk]: {}", config.pullup_type.value_or(0),
      config.install_mode.value_or(0), install_by_sdk);
}

void GConfig::ParsePseudoProtocolRid() {
  if (!config.client_pseudo_protocol || config.client_pseudo_protocol->empty()) return;
  const UrlParts parts = ParseUrl(*config.client_pseudo_protocol);
  auto it = parts.query.find("rid");
  // A URL without a rid query parameter leaves rid empty.
  rid = it == parts.query.end() ? std::string() : it->second;
}

// Install mode 2 is the silent one; an absent mode counts as 0.
bool IsSilentMode(const GConfig& config) { return config.config.install_mode.value_or(0) == 2; }

bool HasTargetApp(const GConfig& config) {
  const std::string app_id = config.GetAppIdentity().app_id;
  // rfind with position 0 is a starts-with test against the SDK prefix.
  if (app_id.empty() || app_id.rfind(kSdkAppPrefix, 0) == 0) return false;
  // An app whose pullup type is 2 does not count as a target app.
  return config.config.app_pullup_type.value_or(0) != 2;
}

// Exact, case-sensitive match on the source trace.
bool IsSourceFromSdk(const GConfig& config) { return config.config.source_trace.value_or("") == "PccvnSdk"; }

// The same three checks, run against the global configuration.
bool IsSilentMode() { return IsSilentMode(GetGConfig()); }
bool HasTargetApp() { return HasTargetApp(GetGConfig()); }
bool IsSourceFromSdk() { return IsSourceFromSdk(GetGConfig()); }

std::string GetInstallVersion() {
  // Read once; initialising a function-local static is thread-safe.
  static const std::string version = GetModuleVersion();
  return version;
}

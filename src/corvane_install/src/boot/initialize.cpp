#include "boot/initialize.h"

#include <objbase.h>
#include <psapi.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "base/com_security.h"
#include "base/named_mutex.h"
#include "base/no_follow_tree.h"
#include "base/process_root_store.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "boot/crash_handler.h"
#include "boot/warm_up.h"
#include "global_config.h"
#include "impl/install_stage.h"
#include "impl/install_impl.h"
#include "integration/firewall_rule.h"
#include "ipc/ipc_context.h"
#include "log/logger.h"
#include "paint_manager.h"
#include "probe/board_info.h"
#include "probe/cpu_facts.h"
#include "product/folders.h"
#include "product/installed_state.h"
#include "product/multi_inst.h"
#include "report/reporter.h"
#include "report/fixed_params.h"
#include "tool/installer_report.h"
#include "tool/self_update.h"
#include "wrapper/window_services.h"
#include "wrapper/skin_setup.h"

namespace {

std::atomic<int64_t> g_start_time_ns{0};
std::atomic<bool> g_com_initialised{false};
// Set once this run added the installer's rule, which it does only past the instance check: a
// refused second installer leaves the rule of the installer that runs as it found it, and a
// run that ends before the check (no desktop) has nothing of its own to remove.
std::atomic<bool> g_remove_firewall_rule{false};

std::map<std::wstring, std::wstring> FirewallRules() { return {{kInstallerFirewallRule, GetExePath()}}; }

std::string AnsiCommandLine() {
  const char* line = ::GetCommandLineA();
  return line ? std::string(line) : std::string();
}

// The most memory the process held at once, for the speed and memory figures of a run.
void LogPeakWorkingSet() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) {
    LOG("peak working set: {} KiB", counters.PeakWorkingSetSize / 1024);
  } else {
    LOG("peak working set unknown: {}", ::GetLastError());
  }
}

// Generous: on a loaded machine the desktop's process may first have to start (seconds).
constexpr std::chrono::milliseconds kDesktopBound{30000};
// The run ends before any front end: the desktop never answered, so no window can be drawn.
constexpr int32_t kExitNoDesktop = 108;

class StepTimer {
 public:
  void Done(const char* step) {
    const int64_t now = SteadyNowNs();
    LOG("start-up {}: {} ms", step, (now - start_) / 1000000);
    start_ = now;
  }

 private:
  int64_t start_ = SteadyNowNs();
};

void RefuseSecondInstance(const GConfig& config) {
  if (config.config.install_mode.value_or(0) != 2) {
    // The window's own box (skinned, modal); tests swap it with the window's services.
    if (const auto show = g_window_services.Get().message_box) show(ExistingInstallBox(config.sdk_product));
    if (HWND other = ::FindWindowW(L"corvane_install", nullptr)) {
      ::ShowWindow(other, SW_SHOWNORMAL);
      ::SetForegroundWindow(other);
    }
  }
  ReportError(DtError{.error_code = 101});
}

}  // namespace

bool InitGConfig(GConfig& config) {
  config.InitInstallConfig();
  config.ParseCmd();
  config.InitDefaultDirectory();
  config.ParsePseudoProtocolRid();
  LOG("install version: {}", GetInstallVersion());
  if (!IsCvnInstalled()) StoreChannelAndSource(config);
  return true;
}

void StoreChannelAndSource(const GConfig& config) {
  const uint64_t channel = config.config.channel_id.value_or(0);
  LOG("set channel id: {}", channel);
  const std::wstring& key = MultiInst::GetInstance().GetProductRegKey();
  RegSetQword(HKEY_LOCAL_MACHINE, key, L"ChannelId", channel);
  // Others read the value back as the machine's; what they read when it is absent is "".
  std::string source = config.install_source;
  if (!IsPlainText(source, kMaxInstallSourceBytes)) {
    LOG("install source not stored: {} bytes, not plain text or too long", source.size());
    source.clear();
  }
  RegSetString(HKEY_LOCAL_MACHINE, key, L"InstallSource", Utf8ToWide(source));
}

bool Initialize(HINSTANCE instance) {
  StartProductLog(Logger::GetInstance(), "corvane_install", std::ios_base::app);
  LOG("[cmd]: {}", AnsiCommandLine());
  LOG("[Architecture]: {}", GetCpuArchitectureName(true));
  // Made first thing in WinMain, before the logger existed; this gives its result.
  if (const base::RootStoreOpen roots = base::OpenRootStoreForProcess(); roots.error != ERROR_SUCCESS) {
    LOG("start-up root store: not opened, error {}, {} ms", roots.error, roots.elapsed_ms);
  } else {
    LOG("start-up root store: {} ms, {}", roots.elapsed_ms,
        roots.alone ? "before any other thread" : "with other threads running");
  }
  MultiInst::GetInstance().Init(L"Corvane");
  // Before this run writes its first value there.
  RememberProductKeyBeforeRun();
  GConfig& config = GetGConfig();
  if (!InitGConfig(config)) {
    LOG("GConfig init failed");
    return false;
  }
  // One line per step with its time: a log that stops shows the step that did not end.
  StepTimer step;
  // The telemetry client, the common parameters, the reporter's worker and the probe thread.
  InitReport();
  g_start_time_ns = SteadyNowNs();
  ReportInstallerStage(0, 1, 0, 0, 0);
  step.Done("telemetry");
  InstallCrashHandler(GetInstallVersion());
  step.Done("crash handler");
  // Nothing below may touch the desktop before it answered: under Wine that first call waits
  // for the desktop's window thread without a time-out. No desktop, nothing to draw on.
  if (!DesktopWaitSeam().Get()(kDesktopBound)) {
    step.Done("desktop (not answering)");
    config.exit_code = kExitNoDesktop;
    ReportError(DtError{.error_code = kExitNoDesktop});
    return false;
  }
  step.Done("desktop");
  if (SetUpWindowSkin(instance)) {
    // The self-update writes some of the skin's pictures out for its child; the engine reads
    // them through this reader and never includes the window kit.
    static const auto skin_pictures = SkinPictureSeam().Override(
        [](const std::wstring& name, size_t max_size) { return DuiLib::CPaintManagerUI::LoadResource(name, max_size); });
  }
  step.Done("skin");
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    LOG("fatal: CoInitializeEx fail");
  } else {
    g_com_initialised = true;
    // Before any COM call leaves the process (the WMI probes run after start-up, and set what
    // they need on their own proxies), or COM would have taken the machine's defaults.
    const HRESULT security = base::SetProcessComSecurity();
    if (FAILED(security)) LOG("COM security not set: {:#x}", static_cast<uint32_t>(security));
    if (security == S_FALSE) LOG("COM security left to COM's defaults: not elevated");
  }
  step.Done("com");
  // Opens and joins the channel on the receiver's own thread: nothing here waits for it.
  ipc::IpcContext::Instance().Init(config.install_action == 1 ? ipc::ClientType::kInstallerDownloader
                                                              : ipc::ClientType::kInstaller);
  step.Done("ipc");
  if (!IsCvnInstalled() &&
      AcquireInstallerMutex(config.config.channel_id.value_or(0), config.install_action, IsProcessElevated())) {
    step.Done("instance mutex");
    LOG("another installer is running");
    RefuseSecondInstance(config);
    return false;
  }
  step.Done("instance mutex");
  // From here on the run reaches the front end: the rule is this run's until its shutdown.
  for (const auto& [name, path] : FirewallRules()) AddFirewallRule(name, path);
  step.Done("firewall rule");
  g_remove_firewall_rule = true;
  CleanTempDirs();
  step.Done("temp clean-up");
  return true;
}

void Uninitialize() {
  const int64_t start = g_start_time_ns.load();
  ReportInstallerStage(0, 0, 0, start ? (SteadyNowNs() - start) / 1000000 : 0, 0);
  // Each step's share of the time the process takes to end, for the log.
  int64_t step_start = SteadyNowNs();
  auto step_done = [&step_start](const char* step) {
    const int64_t now = SteadyNowNs();
    LOG("shutdown {}: {} ms", step, (now - step_start) / 1000000);
    step_start = now;
  };
  ipc::IpcContext::Instance().Uninit(true);
  step_done("ipc");
  // An install-source request still waiting is aborted and joined.
  GetGConfig().Shutdown();
  step_done("install source");
  // Paired with a successful CoInitializeEx only: an unpaired call would undo someone else's.
  if (g_com_initialised.exchange(false)) ::CoUninitialize();
  if (g_remove_firewall_rule.exchange(false)) {
    for (const auto& [name, path] : FirewallRules()) RemoveFirewallRule(name);
  } else {
    LOG("firewall rule not added by this run: left as found");
  }
  step_done("com and firewall");
  // The reporter's worker drains and is joined, then the telemetry transport's uploads drain
  // (bounded by its stop time-out) and its threads are joined.
  corvane_report::StopReporting();
  step_done("telemetry");
  LogPeakWorkingSet();
  Logger::GetInstance().Uninit();
}

void SaveSvid(const std::string& device_id) {
  const std::wstring key = MultiInst::GetInstance().GetProductRegKey() + L"\\Env";
  const std::wstring value = Utf8ToWide(device_id);
  RegSetString(HKEY_LOCAL_MACHINE, key, L"svid", value);
  RegSetString(HKEY_CURRENT_USER, key, L"svid", value);
}

void ReportEnvStatus(const std::string& source) {
  const std::wstring key = MultiInst::GetInstance().GetProductRegKey() + L"\\Env";
  corvane_report::ReportParams params{
      {"source", source},
      {"hyperv_state", std::to_string(IsHyperVRunning())},
      {"vt_state", ::IsProcessorFeaturePresent(21) ? "1" : "0"},
      {"vt_support", std::to_string(IsVtSupported())},
      {"ept_state", ::IsProcessorFeaturePresent(20) ? "1" : "0"},
      {"base_board_vendor", GetBaseBoardInfo()},
      {"exit_code", WideToUtf8(RegGetString(HKEY_LOCAL_MACHINE, key, L"MsSdkDownRet", L""))},
  };
  corvane_report::Reporter::Instance().Report("env_status", params);
}

void ReportEnvStatusThread() { ReportEnvStatus("CorvaneInstaller.exe"); }

void CleanTempDirs() {
  // The folder lies in the user's temp: it is reached through folders held from the temp
  // folder down, and a link at any level is removed or refused, never followed.
  RemoveTempInstallResources();
  RemoveRunLeftovers();
}

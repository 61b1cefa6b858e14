/*
 * Builds the real WindowServices for the process. Each field is a lambda that forwards to the
 * program's report, store, install-task, mutex, download or dialog call. The finished record is
 * stored in the global seam g_window_services, which the window calls through. The helpers here
 * only shape what those lambdas pass on: the click and exposure reports, the folder dialog in this
 * process, and the two ways a box request is built. Nothing in this file keeps state between
 * calls.
 */
#include "wrapper/window_services.h"
#include "wrapper/install_wrapper.h"

#include <shlobj.h>

#include "base/scoped_handle.h"
#include "base/text_helpers.h"
#include "global_config.h"
#include "png_image.h"
#include "portable/webclient/curl_client.h"
#include "portable/webclient/winhttp_client.h"
#include "probe/cpu_facts.h"
#include "probe/drives.h"
#include "product/folders.h"
#include "product/multi_inst.h"
#include "tool/app_info_fetcher.h"
#include "tool/installer_report.h"

#include "base/named_mutex.h"
#include "base/desktop_start.h"
#include "base/process.h"
#include "impl/install_interface.h"
#include "integration/store_programs.h"
#include "log/logger.h"
#include "data/store_switches.h"
#include "product/installed_state.h"
#include "product/reg_mark.h"
#include "tool/cancel_install.h"
#include "tool/installer_report.h"
#include "tool/installer_state.h"
#include "tool/launch_market.h"
#include "tool/auto_continue_install.h"
#include "data/feedback_config_fetcher.h"
#include "wrapper/feedback_tip_box.h"
#include "wrapper/folder_chooser.h"
#include "wrapper/tiny_message_box.h"

// Copies the window's ordered map into the reporter's own parameter type through its iterator
// range; the card and element pass through unchanged.
void ReportWindowClick(const std::string& card, const std::string& element, const WindowServices::ReportParams& params) {
  ReportClick(card, element, corvane_report::ReportParams(params.begin(), params.end()));
}

// Sends the exposure to the named card's reporter. The start and completion cards carry `flag`,
// the custom-install and installing cards drop it, and any other card name is reported nowhere.
void ReportWindowCardExposure(const std::string& card, bool begin, bool flag) {
  if (card == "install_start_card") {
    ReportStartCardExposure(begin, flag);
  } else if (card == "custom_install_card") {
    ReportCustomInstallCardExposure(begin);
  } else if (card == "installing_card") {
    ReportInstallingCardExposure(begin);
  } else if (card == "install_complete_card") {
    ReportCompleteCardExposure(begin, flag);
  }
}

// The shell's folder picker owned by `owner`: the chosen item list is turned into a path.
std::wstring BrowseForFolder(HWND owner) {
  // The dialog needs COM in a single-threaded apartment on this thread.
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Zero-initialised, so no root folder, callback or display-name buffer is set.
  BROWSEINFOW info{};
  info.hwndOwner = owner;
  info.lpszTitle = L"";
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_DONTGOBELOWDOMAIN | BIF_NEWDIALOGSTYLE;
  std::wstring result;
  // The returned item list belongs to this code and is freed whether or not a path came out of it.
  if (PIDLIST_ABSOLUTE list = ::SHBrowseForFolderW(&info)) {
    wchar_t path[MAX_PATH + 1] = {};
    if (::SHGetPathFromIDListW(list, path)) result = path;
    ::CoTaskMemFree(list);
  }
  // Uninitialise only when the init succeeded: S_FALSE (COM already set up on this thread) still
  // needs balancing, while RPC_E_CHANGED_MODE must not be balanced.
  if (SUCCEEDED(init)) ::CoUninitialize();
  return result;
}

// Every string is taken by value and moved in, so a caller passing temporaries copies nothing.
// Parent, source card and link keep their defaults.
MessageBoxRequest MessageBoxRequest::Make(std::string card_id, std::wstring title, std::wstring content,
                                          std::wstring confirm, std::wstring cancel) {
  MessageBoxRequest request;
  request.card_id = std::move(card_id);
  request.title = std::move(title);
  request.content = std::move(content);
  request.confirm = std::move(confirm);
  request.cancel = std::move(cancel);
  return request;
}

// The engine host's product gets a plain title and a text about the engine running; any other
// product gets the download title and the other-installer text. Only a confirm label is passed, so
// the box has one button.
MessageBoxRequest ExistingInstallBox(const std::string& sdk_product) {
  const bool engine_host = sdk_product == "GardMgr";
  MessageBoxRequest request = MessageBoxRequest::Make(
      "existing_install_card", engine_host ? L"提示" : L"下载提示",
      engine_host ? L"检测到Pavoro引擎已在运行中，请稍候" : L"检测到有另一安装进程运行中。", L"确认");
  request.source_card = "none_card";
  return request;
}

WindowServices WindowServices::Process() {
  WindowServices s;
  s.init_ipc = [](IInstallNotify& notify) { notify.InitIpc(); };
  // The box's UINT result (1, 2, 8, or 0 when no box was made) is cast to int unchanged, so it
  // lines up with MessageBoxResult.
  s.message_box = [](const MessageBoxRequest& request) {
    return static_cast<int>(TinyMessageBox::Show(request.parent, request.card_id, request.source_card, request.title,
                                                 request.content, request.link, request.confirm, request.cancel));
  };
  s.feedback_box = [](HWND parent, const std::string& source_card, const FeedbackGroupLink& link) {
    FeedbackTipBox::Show(parent, source_card, link);
  };
  // The config is fetched with an empty argument; its number and link are moved into the window's
  // own type.
  s.fetch_feedback_link = [] {
    data::FeedbackGroupCfg cfg = data::FetchWubboGroupCfg("");
    return FeedbackGroupLink{std::move(cfg.number), std::move(cfg.link)};
  };
  s.report_click = [](const std::string& card, const std::string& element, const ReportParams& params) {
    ReportWindowClick(card, element, params);
  };
  // The closing report packs the card and its flag into one CardExposureState, unlike
  // report_card_exposure, which routes by card name.
  s.report_card_exposure_end = [](const std::string& card, bool flag) {
    ReportCardExposure(CardExposureState{card, flag});
  };
  s.report_card_exposure = [](const std::string& card, bool begin, bool flag) {
    ReportWindowCardExposure(card, begin, flag);
  };
  s.report_installer_stage = [](int32_t state, int32_t begin, int32_t type, int64_t duration, int32_t error) {
    ReportInstallerStage(state, begin, type, duration, error);
  };
  s.report_install_to_disk = [](const std::string& root, bool ssd, bool enough, bool is_default,
                                const std::string& app_id, const std::string& total) {
    ReportInstallToDisk(root, ssd, enough, is_default, app_id, total);
  };
  s.open_url = [](const std::wstring& url) -> uint32_t {
    return StartAsDesktopUser(url, L"", L"", SW_SHOWNORMAL);
  };
  s.pick_folder = [](HWND owner) { return PickFolder(owner); };
  s.is_ntfs_or_refs = [](wchar_t letter) { return IsNtfsOrRefsVolume(letter); };
  s.client_type = [] { return GetClientType(); };
  s.create_links = [] { InstallWrapper::CreateLinks(); };
  s.get_app_detail = [](const std::string& app_id) { return GetAppDetail(app_id); };
  // Only pictures come this way (the carousel, the app's logo), and the decoder takes none
  // larger than its bound: a longer body is refused as it arrives.
  s.curl_download = [](const std::string& url, const std::wstring& path) {
    // Both downloaders use the same size bound, so a picture too large for the decoder is rejected
    // whichever client fetches it.
    return CurlDownloadFile(url, path, DuiLib::kMaxPictureFileSize);
  };
  s.winhttp_download = [](const std::string& url, const std::wstring& path) {
    return WinHttpDownloadFile(url, path, DuiLib::kMaxPictureFileSize, nullptr);
  };
  s.native_architecture = [] { return GetNativeProcessorArchitecture(true); };
  // Names only: the carousel and the logo make folders of their own from it (MakePictureFolder,
  // never in the user's temp when elevated), and the outer resources are only read.
  s.temp_resource_dir = [] { return TempSubDirPath(kTempInstallResources); };
  s.installer_res_dir = [] { return TempSubDirPath(kTempRoot) + L"installer_res"; };
  s.remove_continue_task = [](const std::string& source, int32_t count, int32_t extra) {
    RemoveContinueInstallTask(source, count, extra);
  };
  s.release_installer_mutex = [](uint64_t channel, int32_t action, bool elevated) {
    return ReleaseInstallerMutex(channel, action, elevated);
  };
  s.is_cvn_installed = [] { return IsCvnInstalled(); };
  s.is_cvn_fully_installed = [] { return IsCvnFullyInstalled(); };
  s.uninstall = [] { Uninstall(); };
  s.launch_market_install_app = [](bool show_env_check) { return LaunchMarketInstallAppOrLaunchApp(show_env_check); };
  s.launch_market_ex = [](const std::string& url, bool silent) { return LaunchMarketEx(url, silent); };
  s.send_installer_state = [](const std::string& state, const std::string& product, std::optional<int32_t> hwnd) {
    SendInstallerState(state, product, hwnd);
  };
  s.set_sdk_mark = [] { RegMark(L"pccvn.sdk.mark").Set(); };
  s.store_has_device_check = [] { return IsVersionAtLeast3091(); };
  s.app_store_auto_start_switch = [] { return GetAppStoreAutoStartSwitch(); };
  s.set_auto_continue_launcher = [] { return SetAutoContinueLauncher(); };
  s.save_continue_task = [](const ContinueInstallTask& task) { SaveContinueInstallTaskInfo(task); };
  // Only the error code is filled; the other DtError fields keep their defaults.
  s.report_error = [](int32_t code) {
    DtError error;
    error.error_code = code;
    ReportError(error);
  };
  s.launch_protocol = [] { return InstallWrapper::LaunchProtocol(); };
  // A process id of 0 means no match in the snapshot, so any nonzero id counts as running.
  s.store_running = [] { return FindProcessIdByName(store_programs::kStoreExe) != 0; };
  return s;
}

// Built once during static initialisation from the production record; tests override this seam.
base::Seam<WindowServices> g_window_services{WindowServices::Process()};

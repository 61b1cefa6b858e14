// The full install's sequence: the install-running guard, the self-update's first word, the
// download stage and the install stage as install-action asks.

#include <filesystem>
#include <future>

#include "base/admin_folder.h"
#include "base/folder_trust.h"
#include "base/no_follow_tree.h"
#include "base/named_mutex.h"
#include "base/system_helpers.h"
#include "global_config.h"
#include "impl/app_status.h"
#include "impl/component_paths.h"
#include "impl/install.h"
#include "impl/install_stage.h"
#include "impl/install_stage_host.h"
#include "install_folders.h"
#include "ipc/ipc_querier.h"
#include "log/logger.h"
#include "tool/installer_report.h"
#include "tool/self_update.h"

namespace {

constexpr uint64_t kStopQueryTimeoutMs = 5000;

class ScopedInstallingMark {
 public:
  ScopedInstallingMark() : name_(GetInstallingMarkName()) { AcquireNamedMutex(name_, true); }
  ~ScopedInstallingMark() { ReleaseNamedMutex(name_, true); }
  ScopedInstallingMark(const ScopedInstallingMark&) = delete;
  ScopedInstallingMark& operator=(const ScopedInstallingMark&) = delete;

 private:
  std::string name_;
};

int64_t MsSince(int64_t start_ns) { return start_ns ? (SteadyNowNs() - start_ns) / 1000000 : 0; }

}  // namespace

void Install::NotifyRequestStart() {
  SetPhase(InstallPhase::kRequesting);
  SendAppStatus("INIT");
  request_start_ns_ = SteadyNowNs();
  ReportInstallerEvent("installer_request_start", {});
}

void Install::NotifyDownloadComplete() {
  SetPhase(InstallPhase::kDownloadComplete);
  SendAppStatus("complete");
}

DWORD HoldComponentFolder(const GConfig& config, base::HeldFolderChain* held) {
  held->Release();
  if (IsProductComponentFolder(config.data_dir, config.component_dir)) {
    // The product's own folder: only administrators may change what lies in it.
    base::ScopedHandle folder;
    DWORD error = base::PrepareProductFolder(ChosenInstallFolder(config.install_dir), config.component_dir,
                                             base::FolderRights::kAdminOnly, &folder);
    if (error == ERROR_INVALID_OWNER || error == ERROR_INVALID_ACL || error == ERROR_CANT_ACCESS_FILE ||
        error == ERROR_NETWORK_ACCESS_DENIED || error == ERROR_MEDIA_INCOMPATIBLE) {
      LOG("install stopped: the component folder {} or a folder above it is refused, {}",
          WideToUtf8(config.component_dir), error);
    } else if (error != ERROR_SUCCESS) {
      LOG("install stopped: component folder not made: {}, {}", WideToUtf8(config.component_dir), error);
    }
    if (error == ERROR_SUCCESS) error = held->OpenBelow(folder.get(), config.component_dir, {}, false);
    return error;
  }
  // A folder the user named keeps its rights (the archives are checked again, held, before
  // unpacking). It is judged, made where missing (as the program folders are) and held in one
  // chain from its drive's root: what was judged is what is held, and nothing is made by a path
  // whose levels could have been swapped since.
  if (const base::TrustVerdict verdict = base::HoldNamedFolder(config.component_dir, held); !verdict.ok()) {
    LOG("install stopped: download folder refused or not made: {}", verdict.Describe());
    return base::TrustErrorCode(verdict);
  }
  return ERROR_SUCCESS;
}

InstErrorCode Install::DownloadStageImpl() {
  if (!RequestCompInfo()) {
    LOG("request compinfo fail");
    return InstErrorCode::kNoComponentList;
  }
  ReportInstallerEvent("installer_download_start", {});
  LOG("request compinfo success");
  const GConfig& config = GetGConfig();
  if (config.install_action == 0 && !config.sdk_product.empty()) {
    nlohmann::json request{{"channel_id", config.config.channel_id.value_or(0)}};
    // The answer does not matter; the future's end (answer or time-out) does.
    auto stop = ipc::IpcQuerier::Query(ipc::ClientType::kInstallerDownloader, ipc::QueryId::kStopDownload,
                                       std::move(request), kStopQueryTimeoutMs, true);
    stop.wait();
  }
  // The component folder is held from here to the end of the install stage: nobody can rename
  // it and put a link or another folder at its name while archives are fetched, checked and
  // unpacked.
  if (const DWORD error = HoldComponentFolder(config, &component_folder_); error != ERROR_SUCCESS) {
    return InstErrorCode::kMainExtractFailed;
  }
  if (CheckComponentCache()) return InstErrorCode::kSuccess;
  const InstErrorCode result = Download();
  LOG("download result {}", ToInt(result));
  return result;
}

InstErrorCode Install::Main() {
  ScopedInstallingMark installing;
  struct LetGo {
    base::HeldFolderChain& folder;
    ~LetGo() { folder.Release(); }
  } let_go{component_folder_};
  GConfig& config = GetGConfig();
  if (const std::optional<InstErrorCode> handed = HandleSelfUpdate(*this)) {
    config.exit_code = ToInt(*handed);
    if (*handed == InstErrorCode::kCancelled) {
      // Stopped while the newer installer was fetched: the run ends as a stop of the download
      // stage ends it.
      CleanupRegistryOnFailure();
      NotifyCancel();
    }
    return *handed;
  }
  NotifyStart();
  switch (config.install_action) {
    case 0:
    case 1: {
      NotifyRequestStart();
      const InstErrorCode result = DownloadStageImpl();
      config.exit_code = ToInt(result);
      ReportDownloadComplete(ToInt(result), MsSince(request_start_ns_));
      if (result != InstErrorCode::kSuccess) {
        CleanupRegistryOnFailure();
        if (result == InstErrorCode::kCancelled) {
          NotifyCancel();
        } else {
          NotifyError();
        }
        return result;
      }
      LOG("download success");
      NotifyDownloadComplete();
      if (config.install_action == 1) {
        NotifyComplete();
        return InstErrorCode::kSuccess;
      }
      break;
    }
    case 2:
      break;
    default:
      NotifyComplete();
      return InstErrorCode::kSuccess;
  }
  NotifyInstallStart();
  const InstErrorCode result = RunInstallStage(*this);
  config.exit_code = ToInt(result);
  ReportInstallComplete(ToInt(result), MsSince(install_stage_start_ns_));
  if (result != InstErrorCode::kSuccess) {
    NotifyError();
    return result;
  }
  NotifyInstallEnd();
  NotifyComplete();
  return InstErrorCode::kSuccess;
}

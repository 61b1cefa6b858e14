#pragma once
// The full online install: the component list (from the gateway or the OEM table), the check of
// archives already on disk, the download stage with its retries and stall handling, and the
// run-state controls the front end calls.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/held_chain.h"
#include "base/scoped_handle.h"
#include "base/seam.h"
#include "data/client_update_info.h"
#include "impl/install_impl.h"
#include "portable/sqlite/oem_table.h"
#include "portable/webclient/winhttp_client.h"
#include "teemo/teemo.h"

class GConfig;
struct DtError;

namespace install_seams {

// Given a pause the engine asks for, the time it actually waits.
using PauseLength = std::function<std::chrono::milliseconds(std::chrono::milliseconds)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using UpdateInfoSource = std::function<std::optional<data::ClientUpdateInfo>()>;

// The 2 s between download attempts and the 1 s of a stall's pause. The wait itself is always
// on the run state, so a stop ends it.
extern base::Seam<PauseLength> g_download_pause;
// The clock that spaces progress records.
extern base::Seam<SteadyClock> g_progress_clock;
// The gateway's component list request.
extern base::Seam<UpdateInfoSource> g_request_update_info;
// std::thread::hardware_concurrency.
extern base::Seam<std::function<unsigned()>> g_hardware_threads;

// The stall counters and the progress clock mark live for the whole process, across transfers
// and components. Tests start from a fresh set through this seam.
struct DownloadProcessState {
  int zero_speed_count = 0;
  int resume_count = 0;
  uint64_t last_speed = 0;
  std::mutex progress_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_progress;
};
extern base::Seam<std::shared_ptr<DownloadProcessState>> g_download_state;

}  // namespace install_seams

// The connection count for the kit: the hardware threads when between 1 and 100, 1 below,
// unchanged above.
int32_t DownloadConnectionCount(unsigned hardware_threads, int32_t current);

// A HEAD request made after the kit could not read a file's information, only to tell why in
// the error report: `error` gets the URL, libcurl's result and the last HTTP status. Verified
// like every other transfer, and redirects are followed by the kit's rules (ApplyRedirectRules).
void ProbeDownloadUrl(const std::string& url, DtError& error);

class Install : public InstallImpl {
 public:
  explicit Install(std::weak_ptr<IInstallNotify> notify);
  ~Install() override;

  InstErrorCode Main() override;
  InstErrorCode DownloadStageImpl();
  void NotifyRequestStart();
  void NotifyDownloadComplete();
  void Stop() override;
  void Pause() override;
  void Resume() override;

  bool RequestCompInfo();
  std::optional<data::ClientUpdateInfo> FetchClientUpdateInfo();
  static void EraseFilteredComponents(std::vector<data::Component>& list, int32_t client_type, int32_t engine_type);
  static void SortComponentsByType(std::vector<data::Component>& list);
  bool CheckComponentCache();

  InstErrorCode Download();
  InstErrorCode DoDownload(const std::wstring& archive_path, const data::Component& component);
  teemo::Result DownloadWithRetry(const std::wstring& archive_path, const data::Component& component);
  // True asks for a restart of the transfer.
  bool SpeedBasedRetryStrategy(uint64_t speed, std::atomic<double>& stall_bonus);
  void OnDownloadProgress(int64_t total, int64_t downloaded, const data::Component& component,
                          const std::atomic<double>& stall_bonus);
  void OnProgress(double percent, uint64_t size, ComponentType type);

  // False for a component whose archive failed to download or to verify in this run: it must
  // not be unpacked or set up.
  bool IsComponentUsable(const data::Component& component) const;

  // The archive of a component in the component folder; empty for a name that is not one plain
  // path component.
  static std::wstring ArchivePath(const data::Component& component);
  // Where an archive is fetched to before it has been verified (of the archive's name: the
  // staging file's name).
  static std::wstring StagingPath(const std::wstring& archive_path);

  uint64_t total_size() const { return total_size_; }
  uint64_t completed_size() const { return completed_size_; }
  // The install stage's list stands for the channel's OEM table row (taken from it, or, when
  // elevated, asked of the gateway in its place): the row is deleted after the install.
  bool from_oem_cache() const { return from_oem_cache_; }

 protected:
  void SetPhaseForTest(InstallPhase phase) { SetPhase(phase); }
  void SetTotalForTest(uint64_t total) { total_size_ = total; }
  // Holds the component folder as the download stage does, for tests that call its steps.
  DWORD HoldComponentFolderForTest();

 private:
  void MarkUnusable(const data::Component& component);

  // A file in the held component folder, opened for its check.
  struct HeldArchive {
    // 0, or why there is no digest: ERROR_FILE_NOT_FOUND (nothing at the name),
    // ERROR_CANT_ACCESS_FILE (a link, never followed, or a folder), ERROR_INVALID_DATA (not the
    // listed size: not the component, and never read), ERROR_CANCELLED (the run was stopped
    // during the read), ERROR_READ_FAULT (a read failed), else the system's error.
    DWORD error = ERROR_SUCCESS;
    std::optional<uint64_t> size;  // its length, once opened
    std::string md5;               // when error is 0
    base::ScopedHandle file;       // opened for reading (and delete), refusing writers
  };
  // Opens `name` relative to the held component folder, never through a link and with the
  // identification level only (a server behind it cannot act as this process), and reads its
  // digest when it is `listed_size` bytes long, looking at the run's stop between reads. With
  // `to_rename` the file is opened for delete too, so that it can take the archive's name by
  // its handle.
  HeldArchive CheckHeldArchive(const std::wstring& name, uint64_t listed_size, bool to_rename) const;
  // A server's file of another size than the list's: reported as a mismatch is ("dt_error" 7,
  // with the kit's result and the WinHTTP error that found it), since its bytes could never
  // match. Final for the component: 7.
  InstErrorCode ReportWrongSize(const data::Component& component, int32_t kit_result, int32_t winhttp_error,
                                std::optional<uint64_t> found_size);
  void DiscardStaging(const std::wstring& staging);
  // Waits the pause (as the pause seam sizes it) unless the engine is stopped first; false when
  // stopped.
  bool PauseUnlessStopped(std::chrono::milliseconds length);
  // Holds the download while the user has paused it; false when stopped.
  bool WaitWhileUserPaused();

  std::atomic<uint64_t> total_size_{0};
  std::atomic<uint64_t> completed_size_{0};
  bool from_oem_cache_ = false;
  std::atomic<bool> pause_notice_pending_{false};
  oem::OemTable oem_table_;

  // The kit and its current transfer; the front end's threads reach them through Stop,
  // Pause and Resume.
  mutable std::mutex kit_mutex_;
  std::unique_ptr<teemo::Teemo> kit_;
  std::shared_future<teemo::Result> transfer_;

  mutable std::mutex unusable_mutex_;
  std::set<std::string> unusable_;

  // Held (no delete sharing) from the download stage to the end of Main: a named download
  // folder with every level from its drive's root.
  base::HeldFolderChain component_folder_;
};

// Makes or checks the component folder and holds it: the product's own folder as the product
// folders are kept (base::PrepareProductFolder), a download folder the user named as it is,
// judged, made and held from its drive's root in one chain (base::HoldNamedFolder).
// 0, or the Win32 error (ERROR_INVALID_OWNER: a product folder of another owner), logged.
DWORD HoldComponentFolder(const GConfig& config, base::HeldFolderChain* held);

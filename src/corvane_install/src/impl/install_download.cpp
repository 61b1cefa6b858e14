// The download stage of the full install: each missing archive through the download kit with
// retries and stall handling, a WinHTTP fallback, and the MD5 check before an archive takes
// its final name.
#include <windows.h>

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/digest.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "impl/component_paths.h"
#include "impl/install.h"
#include "log/logger.h"
#include "portable/webclient/curl_client.h"
#include "portable/webclient/curl_trust.h"
#include "portable/webclient/proxy_choice.h"
#include "portable/webclient/transfer_policy.h"
#include "portable/webclient/winhttp_client.h"
#include "tool/client_update_fetcher.h"
#include "tool/installer_report.h"

namespace install_seams {

base::Seam<PauseLength> g_download_pause{[](std::chrono::milliseconds d) { return d; }};
base::Seam<SteadyClock> g_progress_clock{[] { return std::chrono::steady_clock::now(); }};
base::Seam<UpdateInfoSource> g_request_update_info{[] { return RequestClientUpdateInfo(); }};
base::Seam<std::function<unsigned()>> g_hardware_threads{[] { return std::thread::hardware_concurrency(); }};
base::Seam<std::shared_ptr<DownloadProcessState>> g_download_state{std::make_shared<DownloadProcessState>()};

}  // namespace install_seams

namespace {

constexpr int kMaxStarts = 15;
constexpr auto kRetryPause = std::chrono::milliseconds(2000);
constexpr auto kStallPause = std::chrono::milliseconds(1000);
constexpr int kStallSamples = 31;
constexpr int kResumesBeforeRestart = 3;
constexpr auto kProgressSpacing = std::chrono::milliseconds(500);
// Bound of the diagnostic HEAD request made after the kit could not read the file information.
constexpr long kProbeTimeoutMs = 15000;

// The kit knows nothing of elevation: the proxy rule's choice reaches it as its proxy option.
std::optional<teemo::ProxyOption> KitProxy(const std::string& url) {
  const std::optional<web_client::CurlProxy> choice = web_client::ElevatedCurlProxy(url);
  if (!choice) return std::nullopt;
  return teemo::ProxyOption{choice->proxy, choice->no_proxy};
}

void RemoveQuietly(const std::wstring& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

void ProbeDownloadUrl(const std::string& url, DtError& error) {
  HttpResult headers;
  CURLcode code = CURLE_FAILED_INIT;
  long status = 0;
  if (const ScopedCurl owner(curl_easy_init()); owner) {
    CURL* curl = owner.get();
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    ApplyRedirectRules(curl, url);
    web_client::ApplyCertificatePolicy(curl, WideToUtf8(web_client::CaBundleSetting()));
    web_client::ApplyProxyChoice(curl, url);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlHeaderCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  error.error_message = url;
  error.error_message_1 = std::to_string(static_cast<int>(code));
  error.error_message_2 = std::to_string(status);
}

int32_t DownloadConnectionCount(unsigned hardware_threads, int32_t current) {
  if (hardware_threads < 1) return 1;
  if (hardware_threads > 100) return current;
  return static_cast<int32_t>(hardware_threads);
}

bool Install::PauseUnlessStopped(std::chrono::milliseconds length) {
  const auto size = install_seams::g_download_pause.Get();
  const std::chrono::milliseconds wait = size ? size(length) : length;
  std::unique_lock lock(run_state_mutex_);
  run_state_cv_.wait_for(lock, wait, [&] { return run_state_ == RunState::kStopped; });
  return run_state_ != RunState::kStopped;
}

bool Install::WaitWhileUserPaused() {
  std::unique_lock lock(run_state_mutex_);
  run_state_cv_.wait(lock, [&] { return run_state_ != RunState::kPaused; });
  return run_state_ != RunState::kStopped;
}

void Install::DiscardStaging(const std::wstring& staging) {
  // A file that failed its check is never continued: the partial data and index go too.
  RemoveQuietly(staging);
  RemoveQuietly(staging + Utf8ToWide(teemo::kTmpFileSuffix));
  RemoveQuietly(staging + Utf8ToWide(teemo::kIndexFileSuffix));
}

InstErrorCode Install::Download() {
  {
    std::lock_guard lock(kit_mutex_);
    if (!kit_) {
      kit_ = std::make_unique<teemo::Teemo>();
      kit_->setTlsSetup([bundle = WideToUtf8(web_client::CaBundleSetting())](CURL* handle) {
        web_client::ApplyCertificatePolicy(handle, bundle);
      });
    }
    if (kit_->isIdle()) {
      const unsigned threads = install_seams::g_hardware_threads.Get()();
      kit_->setThreadNum(DownloadConnectionCount(threads, kit_->threadNum()));
    }
  }
  // An open TLS connection holds about a MiB: the kit's own go once the downloads end, before
  // the unpacking needs the memory.
  struct CloseKitConnections {
    teemo::Teemo& kit;
    ~CloseKitConnections() { kit.closeIdleConnections(); }
  } const close_kit_connections{*kit_};

  for (const data::Component& component : components_) {
    component_download_start_ns_ = SteadyNowNs();
    ReportInstallerStage(1, 1, ToInt(component.type), 0, 0);
    LOG("start download {}", component.name);
    const std::wstring path = ArchivePath(component);
    const bool main = component.type == ComponentType::kMain;
    if (path.empty()) {  // refused when the list was made; never built into a path
      if (main) return InstErrorCode::kDownloadFailed;
      MarkUnusable(component);
      continue;
    }
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
      OnProgress(100, component.size, component.type);
      completed_size_ += component.size;
      continue;
    }

    const InstErrorCode result = DoDownload(path, component);
    if (result == InstErrorCode::kCancelled) return result;
    if (result != InstErrorCode::kSuccess) {
      if (main) return result;
      MarkUnusable(component);
      continue;
    }

    const std::wstring staging = StagingPath(path);
    // Checked in the held folder, through the handle it then takes the archive's name by: what
    // was checked is what is kept.
    const std::wstring archive_name = ComponentArchiveName(component);
    HeldArchive staged = CheckHeldArchive(StagingPath(archive_name), component.size, true);
    if (staged.error == ERROR_CANCELLED) {
      staged.file.reset();
      DiscardStaging(staging);
      return InstErrorCode::kCancelled;
    }
    if (staged.error == ERROR_INVALID_DATA) {
      // A body of no announced length that ended short of the list's size (the fallback's).
      staged.file.reset();
      DiscardStaging(staging);
      const InstErrorCode code = ReportWrongSize(component, 0, 0, staged.size);
      if (main) return code;
      MarkUnusable(component);
      continue;
    }
    const std::string md5 = staged.error == ERROR_SUCCESS ? staged.md5 : "null";
    if (staged.error == ERROR_SUCCESS && EqualNoCase(md5, component.md5)) {
      const DWORD rename_error =
          base::RenameHeldEntry(staged.file.get(), component_folder_.folder(), archive_name, true);
      staged.file.reset();
      if (rename_error == ERROR_SUCCESS) {
        completed_size_ += component.size;
        ReportInstallerStage(1, 0, ToInt(component.type),
                             static_cast<int64_t>((SteadyNowNs() - component_download_start_ns_) / 1000000), 0);
        LOG("download success {}", component.name);
        continue;
      }
      // The bytes are right; only the archive's name could not be taken. That is a failed
      // download with the system's reason: a mismatch would send the reader after the server.
      LOG("download of {} verified, but it could not take the archive's name, error {}", component.name,
          rename_error);
      DtError error;
      error.error_code = 2;
      error.detail_code_1 = static_cast<int32_t>(rename_error);
      error.error_message = component.url;
      ReportError(error);
      DiscardStaging(staging);
      if (main) return InstErrorCode::kDownloadFailed;
      MarkUnusable(component);
      continue;
    }
    staged.file.reset();
    LOG("compare md5 fail, local md5 {}, expect md5 {}", md5, component.md5);
    DtError error;
    error.error_code = 7;
    error.detail_code_0 = staged.error != ERROR_FILE_NOT_FOUND ? 1 : 0;
    error.detail_code_1 = staged.size ? static_cast<int32_t>(static_cast<uint32_t>(*staged.size)) : -1;
    error.error_message = component.url;
    error.error_message_1 = md5;
    ReportError(error);
    DiscardStaging(staging);
    if (main) return InstErrorCode::kMainMd5Mismatch;
    MarkUnusable(component);
  }

  const std::string total = std::to_string(total_size_.load());
  SendAppStatus("active", 1.0f, total, total);
  return InstErrorCode::kSuccess;
}

InstErrorCode Install::ReportWrongSize(const data::Component& component, int32_t kit_result, int32_t winhttp_error,
                                       std::optional<uint64_t> found_size) {
  LOG("download of {} refused: the server's file is not the listed {} bytes", component.name, component.size);
  DtError error;
  error.error_code = ToInt(InstErrorCode::kMainMd5Mismatch);
  error.detail_code_0 = found_size ? 1 : 0;
  error.detail_code_1 = found_size ? static_cast<int32_t>(static_cast<uint32_t>(*found_size)) : -1;
  error.detail_code_2 = kit_result;
  error.detail_code_3 = winhttp_error;
  error.error_message = component.url;
  ReportError(error);
  return InstErrorCode::kMainMd5Mismatch;
}

InstErrorCode Install::DoDownload(const std::wstring& archive_path, const data::Component& component) {
  if (!WaitWhileUserPaused()) return InstErrorCode::kCancelled;
  const teemo::Result result = DownloadWithRetry(archive_path, component);
  if (result == teemo::CANCELED) return InstErrorCode::kCancelled;
  if (result == teemo::SUCCESSED) return InstErrorCode::kSuccess;

  LOG("curl download error, code: {} url: {}", static_cast<int>(result), component.url);
  const std::wstring staging = StagingPath(archive_path);
  if (result == teemo::UNEXPECTED_FILE_SIZE) {
    // The server's file is not the listed one: no other transport is asked for it.
    DiscardStaging(staging);
    return ReportWrongSize(component, static_cast<int32_t>(result), 0, std::nullopt);
  }
  DtError error;
  error.error_code = 2;
  if (result == teemo::FETCH_FILE_INFO_FAILED) ProbeDownloadUrl(component.url, error);

  DiscardStaging(staging);
  if (!WaitWhileUserPaused()) return InstErrorCode::kCancelled;
  auto cancel = std::make_shared<WinHttpCancel>();
  // Lent to the run's stop, which ends the request under way.
  if (!LendCancel(cancel)) return InstErrorCode::kCancelled;
  const HttpResult http = WinHttpDownloadFile(
      component.url, staging, component.size,
      [this, &component](double percent) { OnProgress(percent, component.size, component.type); }, cancel.get());
  ReturnCancel();
  if (cancel->cancelled()) {
    LOG("winhttp download cancelled");
    DiscardStaging(staging);
    return InstErrorCode::kCancelled;
  }
  // Only the file's own body: an error page longer than a small archive is still an error.
  if (http.error_code == ERROR_FILE_TOO_LARGE && http.http_code <= 399) {
    LOG("winhttp download refused: longer than the listed {} bytes", component.size);
    DiscardStaging(staging);
    return ReportWrongSize(component, static_cast<int32_t>(result), http.error_code, std::nullopt);
  }
  if (http.http_code > 399 || http.error_code != 0) {
    error.detail_code_0 = static_cast<int32_t>(result);
    error.detail_code_1 = http.error_code;
    error.detail_code_2 = http.http_code;
    error.detail_code_3 = 0;
    ReportError(error);
    LOG("winhttp download error, httpcode {}, errorcode {}", http.http_code, http.error_code);
    DiscardStaging(staging);
    return InstErrorCode::kDownloadFailed;
  }
  return InstErrorCode::kSuccess;
}

teemo::Result Install::DownloadWithRetry(const std::wstring& archive_path, const data::Component& component) {
  std::atomic<bool> restart{false};
  std::atomic<double> stall_bonus{0.0};
  const std::string target = WideToUtf8(StagingPath(archive_path));
  teemo::Result result = teemo::UNKNOWN_ERROR;
  {
    std::lock_guard lock(kit_mutex_);
    kit_->setProxy(KitProxy(component.url));
    // The list's size, not the server's, bounds what is written: a server that announces more,
    // or sends a body that does not end, is refused.
    kit_->setExpectedSize(component.size);
  }
  for (int attempt = 1;; ++attempt) {
    std::shared_future<teemo::Result> future;
    for (;;) {
      // A pause or stop that came while no transfer ran is seen here (see Install::Stop).
      if (!WaitWhileUserPaused()) return teemo::CANCELED;
      std::lock_guard lock(kit_mutex_);
      const RunState state = run_state();
      if (state == RunState::kStopped) return teemo::CANCELED;
      if (state == RunState::kPaused) continue;
      future = kit_->start(
          component.url, target, [](teemo::Result) {},
          [this, &component, &stall_bonus](int64_t total, int64_t downloaded) {
            OnDownloadProgress(total, downloaded, component, stall_bonus);
          },
          [this, &stall_bonus, &restart](int64_t speed) {
            if (SpeedBasedRetryStrategy(static_cast<uint64_t>(std::max<int64_t>(speed, 0)), stall_bonus)) {
              restart = true;
            }
          });
      transfer_ = future;
      break;
    }
    // The kit joins its callback threads before the future is ready, so a restart asked for by
    // the speed callback is always seen here.
    result = future.get();
    LOG("download {} times, result {}\n", attempt, static_cast<int>(result));
    if (result == teemo::SUCCESSED || (result == teemo::CANCELED && !restart)) return result;
    // A size other than the list's is announced or sent again at the next start: final.
    if (result == teemo::UNEXPECTED_FILE_SIZE) return result;
    const bool stalled_out = result == teemo::CANCELED && restart;
    restart = false;
    {
      std::lock_guard lock(kit_mutex_);
      kit_->stop();
    }
    // The run state is looked at again after the pause: a stop or pause during it is not lost.
    if (!PauseUnlessStopped(kRetryPause) || !WaitWhileUserPaused()) return teemo::CANCELED;
    if (attempt == kMaxStarts) {
      // The last start ended by the stall handling is a failed download, which goes on to the
      // fallback; only a stop by the user is a cancel.
      return stalled_out ? teemo::SLICE_DOWNLOAD_FAILED : result;
    }
  }
}

bool Install::SpeedBasedRetryStrategy(uint64_t speed, std::atomic<double>& stall_bonus) {
  const std::shared_ptr<install_seams::DownloadProcessState> state = install_seams::g_download_state.Get();
  if (run_state() != RunState::kRunning) {
    // No bytes flow while the user holds the download: that is no stall, and the count starts
    // afresh once it runs again.
    state->zero_speed_count = 0;
    state->last_speed = speed;
    return false;
  }
  if (speed != 0 || state->last_speed != 0) {
    state->zero_speed_count = 0;
  } else {
    ++state->zero_speed_count;
    if (state->zero_speed_count % 5 == 0) {
      double old = stall_bonus.load();
      while (!stall_bonus.compare_exchange_weak(old, old + 1.0)) {
      }
    }
    if (state->zero_speed_count >= kStallSamples) {
      ++state->resume_count;
      if (state->resume_count > kResumesBeforeRestart) {
        LOG("restart teemo");
        {
          std::lock_guard lock(kit_mutex_);
          if (kit_) kit_->stop();
        }
        state->resume_count = 0;
        state->zero_speed_count = 0;
        state->last_speed = speed;
        return true;
      }
      LOG("resume teemo {} times", state->resume_count);
      {
        std::lock_guard lock(kit_mutex_);
        if (kit_) kit_->pause();
      }
      PauseUnlessStopped(kStallPause);
      {
        // A user's pause that came meanwhile keeps the kit paused.
        std::lock_guard lock(kit_mutex_);
        if (kit_ && run_state() == RunState::kRunning) kit_->resume();
      }
      state->zero_speed_count = 0;
    }
  }
  state->last_speed = speed;
  return false;
}

void Install::OnDownloadProgress(int64_t total, int64_t downloaded, const data::Component& component,
                                 const std::atomic<double>& stall_bonus) {
  bool downloading = false, paused = false;
  {
    std::lock_guard lock(kit_mutex_);
    downloading = kit_ && kit_->isDownloading();
    paused = kit_ && kit_->isPaused();
  }
  if (downloading) {
    const double p = total > 0 ? static_cast<double>(downloaded) * 100.0 / static_cast<double>(total) : 0.0;
    const double with_bonus = p + stall_bonus.load();
    OnProgress(with_bonus > 98 ? p : with_bonus, component.size, component.type);
  } else if (paused && pause_notice_pending_.exchange(false)) {
    SendAppStatus("paused");
  }
}

void Install::OnProgress(double percent, uint64_t size, ComponentType type) {
  SetPhase(InstallPhase::kDownloading);
  const std::shared_ptr<install_seams::DownloadProcessState> state = install_seams::g_download_state.Get();
  const auto now = install_seams::g_progress_clock.Get()();
  {
    std::lock_guard lock(state->progress_mutex);
    if (!state->last_progress) {
      state->last_progress = now;
      return;
    }
    if (now - *state->last_progress < kProgressSpacing) return;
    state->last_progress = now;
  }
  const double done = percent / 100.0 * static_cast<double>(size) + static_cast<double>(completed_size_.load());
  const uint64_t total = total_size_.load();
  const double fraction = total > 0 ? done / static_cast<double>(total) : 1.0;
  SendAppStatus("active", static_cast<float>(fraction), std::to_string(static_cast<uint64_t>(done)),
                std::to_string(total));
  InstallStatus status;
  status.code = InstallPhase::kDownloading;
  status.component = type;
  status.percent = fraction * 100.0;
  SendStatus(status);
}

#include "impl/install.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/digest.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "base/user_rights.h"
#include "data/component_name.h"
#include "global_config.h"
#include "impl/component_paths.h"
#include "impl/install_messages.h"
#include "log/logger.h"
#include "portable/webclient/curl_client.h"

Install::Install(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {
  // libcurl's global state is the process's, started once and never cleaned up: an engine's
  // own clean-up could run while another thread transfers.
  CurlGlobalInit();
}

Install::~Install() {
  std::unique_ptr<teemo::Teemo> kit;
  {
    std::lock_guard lock(kit_mutex_);
    kit = std::move(kit_);
  }
  // Waits for the transfer's threads, whose callbacks find no kit any more.
  kit.reset();
}

// The run state is the one owner of pause and stop: each control sets it first (which wakes
// the download's pauses and cancels a WinHTTP request lent to it), then reaches the kit under
// kit_mutex_. The download loop reads the run state under the same lock before every start, so
// a control either is seen there or finds the new transfer running.
void Install::Stop() {
  SetRunState(RunState::kStopped, true);
  std::shared_future<teemo::Result> transfer;
  {
    std::lock_guard lock(kit_mutex_);
    if (kit_ && (kit_->isDownloading() || kit_->isPaused())) kit_->stop();
    transfer = transfer_;
  }
  if (transfer.valid()) transfer.wait();
}

void Install::Pause() {
  {
    // A stopped engine stays stopped.
    std::lock_guard lock(run_state_mutex_);
    if (run_state_ == RunState::kStopped) return;
    run_state_ = RunState::kPaused;
  }
  std::lock_guard lock(kit_mutex_);
  if (kit_ && kit_->isDownloading()) kit_->pause();
  // Also when the stall handling holds the kit paused just now: it leaves it paused for the user.
  if (kit_ && kit_->isPaused()) pause_notice_pending_ = true;
}

void Install::Resume() {
  {
    std::lock_guard lock(run_state_mutex_);
    if (run_state_ == RunState::kStopped) return;
    run_state_ = RunState::kRunning;
  }
  run_state_cv_.notify_all();
  std::lock_guard lock(kit_mutex_);
  if (kit_ && kit_->isPaused()) kit_->resume();
}

namespace {

// The list in the OEM table is a row of the user's own store, which any process of the user can
// rewrite: names, URLs and MD5s alike. It decides what is downloaded and then run as Setup.exe,
// so an elevated process takes the gateway's answer of this run instead.
bool OemTableListTrusted() { return !base::UserRightsSeams::Elevated().Get()(); }

// The experiment id goes into the machine's product key and the reports; the gateway's text or
// the user's store row is kept only as short plain text.
constexpr size_t kMaxExperimentIdBytes = 128;

std::string CheckedExperimentId(const std::optional<std::string>& id) {
  if (!id || id->empty()) return "Empty";
  if (IsPlainText(*id, kMaxExperimentIdBytes)) return *id;
  LOG("experiment id refused ({} bytes, not short plain text)", id->size());
  return "Empty";
}

}  // namespace

bool Install::RequestCompInfo() {
  if (!components_.empty()) return true;
  GConfig& config = GetGConfig();
  const uint64_t channel_id = config.config.channel_id.value_or(0);
  std::optional<data::ClientUpdateInfo> info;
  if (phase() == InstallPhase::kRequesting) {
    info = FetchClientUpdateInfo();
  } else if (phase() == InstallPhase::kInstallStart && !config.sdk_product.empty()) {
    info = oem_table_.GetClientUpdateInfo(channel_id);
    if (info && !OemTableListTrusted()) {
      // The row still says that this channel's archives were fetched for an install; its list
      // is replaced by the gateway's.
      LOG("install stage: the component list is asked of the gateway, not taken from the OEM table");
      const install_seams::UpdateInfoSource request = install_seams::g_request_update_info.Get();
      info = request ? request() : std::nullopt;
    }
    // The channel's row is used up by this install: it is deleted once the install stage has
    // succeeded.
    if (info) from_oem_cache_ = true;
  } else {
    return false;
  }
  if (!info) return false;

  // Names become file names in the component folder: one that is not a plain file name would
  // reach outside it. Without a usable main component there is no list at all.
  std::vector<data::Component> list;
  for (const data::Component& c : info->components) {
    if (data::IsSafeComponentName(c.name)) {
      list.push_back(c);
      continue;
    }
    LOG("component name refused: {}", c.name);
    if (c.type == ComponentType::kMain) return false;
  }

  config.corvane_main_version = info->version;
  {
    std::lock_guard lock(config.exp_id_mutex);
    config.exp_id = CheckedExperimentId(info->exp_id);
  }
  if (!config.full_install) {
    EraseFilteredComponents(list, config.config.client_type.value_or(-1), config.engine_type);
  }
  SortComponentsByType(list);
  uint64_t total = 0;
  for (const data::Component& c : list) total += c.size;
  components_ = std::move(list);
  total_size_ = total;
  return true;
}

std::optional<data::ClientUpdateInfo> Install::FetchClientUpdateInfo() {
  GConfig& config = GetGConfig();
  const uint64_t channel_id = config.config.channel_id.value_or(0);
  std::optional<data::ClientUpdateInfo> info;
  if (!config.sdk_product.empty() && OemTableListTrusted()) info = oem_table_.GetClientUpdateInfo(channel_id);
  if (!info) {
    const install_seams::UpdateInfoSource request = install_seams::g_request_update_info.Get();
    if (request) info = request();
  }
  // Written also when elevated: the SDK product's own processes read the row.
  if (!config.sdk_product.empty() && info) oem_table_.SetClientUpdateInfo(channel_id, *info);
  return info;
}

void Install::EraseFilteredComponents(std::vector<data::Component>& list, int32_t client_type, int32_t engine_type) {
  std::erase_if(list, [&](const data::Component& c) {
    switch (c.type) {
      case ComponentType::kMain:
        return false;
      case ComponentType::kImage:
        return engine_type != 1;
      case ComponentType::kRuntime:
        return !(client_type == 4 || engine_type == 2);
      default:
        return true;
    }
  });
}

void Install::SortComponentsByType(std::vector<data::Component>& list) {
  std::sort(list.begin(), list.end(),
            [](const data::Component& a, const data::Component& b) { return ToInt(a.type) < ToInt(b.type); });
}

std::wstring Install::ArchivePath(const data::Component& component) {
  return ComponentArchivePath(GetGConfig().component_dir, component);
}

std::wstring Install::StagingPath(const std::wstring& archive_path) { return archive_path + L".part"; }

DWORD Install::HoldComponentFolderForTest() { return HoldComponentFolder(GetGConfig(), &component_folder_); }

Install::HeldArchive Install::CheckHeldArchive(const std::wstring& name, uint64_t listed_size, bool to_rename) const {
  HeldArchive archive;
  if (!component_folder_.held()) {
    archive.error = ERROR_PATH_NOT_FOUND;
    return archive;
  }
  // Sharing only reading: nobody writes to it while it is read, or renames it away before the
  // caller is done with it.
  archive.file = component_folder_.OpenExistingFile(name, GENERIC_READ | (to_rename ? DELETE : 0), FILE_SHARE_READ);
  if (!archive.file) {
    const DWORD error = ::GetLastError();
    archive.error = error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
    return archive;
  }
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(archive.file.get(), &length)) {
    archive.error = ::GetLastError();
    return archive;
  }
  archive.size = static_cast<uint64_t>(length.QuadPart);
  // A sparse file may claim any length: one of another size is not the component, and reading
  // it could take hours.
  if (*archive.size != listed_size) {
    LOG("archive {} holds {} bytes, its component {}: not the component", WideToUtf8(name), *archive.size,
        listed_size);
    archive.error = ERROR_INVALID_DATA;
    return archive;
  }
  archive.md5 = GetHandleMd5(archive.file.get(), &stop_flag(), listed_size);
  if (stop_flag().load()) {
    archive.error = ERROR_CANCELLED;
  } else if (archive.md5 == "null") {
    archive.error = ERROR_READ_FAULT;
  }
  return archive;
}

bool Install::CheckComponentCache() {
  bool result = true;
  for (const data::Component& component : components_) {
    const std::wstring name = ComponentArchiveName(component);
    if (name.empty()) {
      result = false;
      continue;
    }
    HeldArchive archive = CheckHeldArchive(name, component.size, false);
    if (archive.error == ERROR_CANCELLED) return false;  // the download stage sees the stop
    if (archive.error == ERROR_FILE_NOT_FOUND) {
      result = false;
      continue;
    }
    if (archive.error == ERROR_SUCCESS && EqualNoCase(archive.md5, component.md5)) {
      LOG("{} already download md5 {}", WideToUtf8(name), archive.md5);
      continue;
    }
    if (archive.error != ERROR_SUCCESS && archive.error != ERROR_INVALID_DATA) {
      LOG("archive {} not checked: {}", WideToUtf8(name), archive.error);
    }
    // Whatever stands at the name and is not the component goes, a link as a link; a folder
    // stays (the download then fails to take the name).
    archive.file.reset();
    component_folder_.RemoveFile(name);
    result = false;
  }
  return result;
}

bool Install::IsComponentUsable(const data::Component& component) const {
  std::lock_guard lock(unusable_mutex_);
  return unusable_.count(component.name) == 0;
}

void Install::MarkUnusable(const data::Component& component) {
  std::lock_guard lock(unusable_mutex_);
  unusable_.insert(component.name);
}

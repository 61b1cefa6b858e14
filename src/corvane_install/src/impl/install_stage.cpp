#include "impl/install_stage.h"

#include <objbase.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/admin_folder.h"
#include "base/command_line.h"
#include "base/digest.h"
#include "base/held_chain.h"
#include "base/no_follow_tree.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/registry_snapshot.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "base/user_rights.h"
#include "bit7z/bit7z.h"
#include "data/store_switches.h"
#include "global_config.h"
#include "impl/component_paths.h"
#include "impl/unzip_tool.h"
#include "integration/shell_link.h"
#include "integration/store_programs.h"
#include "install_folders.h"
#include "integration/uninstall_entry.h"
#include "log/logger.h"
#include "portable/sqlite/oem_table.h"
#include "product/installed_state.h"
#include "product/multi_inst.h"
#include "tool/installer_report.h"

namespace {

void DefaultPause(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// NtCreateFile's disposition and options for an archive's copy: made new (nothing standing at
// its name is opened, a link neither), a file, deleted when its last handle closes.
constexpr ULONG kNtFileCreate = 0x00000002;                                  // FILE_CREATE
constexpr ULONG kNtNewFileOptions = 0x00000040 | 0x00001000 | 0x00200000;  // NON_DIRECTORY, DELETE_ON_CLOSE, OPEN_REPARSE_POINT

// Stage 3 of "installer_stage": one component's unpack and set-up.
constexpr int32_t kUnpackAndSetupStage = 3;

void ReportDtError(int32_t code, int32_t detail, const std::string& message, const std::string& message_1 = "") {
  DtError error;
  error.error_code = code;
  error.detail_code_0 = detail;
  error.error_message = message;
  error.error_message_1 = message_1;
  ReportError(error);
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

base::Seam<StagePause> g_install_stage_pause{&DefaultPause};

// Each archive to be unpacked is held and its digest checked ahead of its turn, on a thread of
// its own: a check reads the whole archive, and here it runs while the install thread notifies
// and reports, and while the components before it are unpacked and set up. The archive library
// is loaded there first and stays loaded until the last component is done, so that each
// extraction's own load finds it mapped. The order stays: a component waits for its own check before anything
// of its folder is touched, and a result is only acted on in that component's turn.
class ArchiveChecks {
 public:
  using Check = std::function<DWORD(size_t index, base::ScopedHandle* held, const std::atomic<bool>& stop)>;

  // `library` empty: none is loaded here (it was not written and checked by this stage).
  ArchiveChecks(std::wstring library, std::vector<size_t> indexes, Check check) {
    for (size_t index : indexes) results_[index];
    try {
      thread_ = std::thread([this, library = std::move(library), indexes = std::move(indexes), check = std::move(check)] {
        Run(library, indexes, check);
      });
    } catch (const std::system_error& e) {
      LOG("archive checks not started: {}", e.what());
      results_.clear();  // each archive is checked in its own turn instead
    }
  }
  ArchiveChecks(const ArchiveChecks&) = delete;
  ArchiveChecks& operator=(const ArchiveChecks&) = delete;

  // Ends a check under way (its archive is let go) and every one not begun.
  ~ArchiveChecks() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // False when `index` is not checked here; else waits for its check and hands over the result
  // and, on success, the held archive.
  bool Take(size_t index, DWORD* result, base::ScopedHandle* held) {
    std::unique_lock lock(mutex_);
    const auto it = results_.find(index);
    if (it == results_.end()) return false;
    done_.wait(lock, [&] { return it->second.done; });
    *result = it->second.result;
    *held = std::move(it->second.archive);
    results_.erase(it);
    return true;
  }

 private:
  struct Result {
    bool done = false;
    DWORD result = ERROR_CANCELLED;
    base::ScopedHandle archive;
  };

  void Run(const std::wstring& library, const std::vector<size_t>& indexes, const Check& check) {
    if (!library.empty()) {
      try {
        library_ = std::make_unique<bit7z::Bit7zLibrary>(library);
      } catch (const bit7z::BitException& e) {
        LOG("archive library not loaded ahead: {}", e.what());  // each extraction's own load reports it
      }
    }
    for (size_t index : indexes) {
      base::ScopedHandle held;
      const DWORD result = stop_ ? ERROR_CANCELLED : check(index, &held, stop_);
      std::lock_guard lock(mutex_);
      Result& slot = results_[index];
      slot.done = true;
      slot.result = result;
      slot.archive = std::move(held);
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::map<size_t, Result> results_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<bit7z::Bit7zLibrary> library_;
  std::thread thread_;  // last: started once the rest is in place
};

void DefaultComponentExtract(const std::wstring& library, HANDLE archive, const std::wstring& archive_path,
                             const std::wstring& folder, bit7z::BitExtractor::HeldFiles* held) {
  bit7z::Bit7zLibrary lib(library);
  bit7z::BitExtractor extractor(lib, bit7z::BitFormat::SevenZip);
  extractor.extract(archive, archive_path, folder, held);
}

base::Seam<ComponentExtract> g_component_extract{&DefaultComponentExtract};

InstallStageSettings InstallStageSettings::From(GConfig& config, const std::wstring& seven_zip_path) {
  InstallStageSettings settings;
  settings.install_dir = config.install_dir;
  settings.data_dir = config.data_dir;
  settings.component_dir = config.component_dir;
  settings.seven_zip_path = seven_zip_path;
  settings.resource_module = ::GetModuleHandleW(nullptr);
  settings.install_ui = config.install_ui;
  settings.install_action = config.install_action;
  settings.auto_start_market = config.config.auto_start_market.value_or(1);
  settings.client_type = config.config.client_type.value_or(-1);
  settings.target_is_engine = (config.flags & kFlagTargetIsEngine) != 0;
  settings.main_version = config.corvane_main_version;
  settings.read_main_version = [&config] { return config.corvane_main_version; };
  settings.experiment_id = [&config] { return config.GetExpId(); };
  return settings;
}

std::wstring InstallStage::ArchivePath(const data::Component& component) const {
  return ComponentArchivePath(settings_.component_dir, component);
}

std::wstring InstallStage::UnpackDir(const data::Component& component) const {
  return ComponentUnpackDir(settings_.data_dir, component);
}

InstErrorCode InstallStage::InstallStageImpl() {
  if (!host_.RequestCompInfo()) {
    LOG("request compinfo fail");
    return InstErrorCode::kNoComponentList;
  }
  if (settings_.read_main_version) settings_.main_version = settings_.read_main_version();
  if (!SetPreRegistry()) {
    LOG("set pre registery fail");
    return InstErrorCode::kRegistryStepFailed;
  }
  LOG("set pre registery success");
  if (!ReleaseUnzipTool()) {
    LOG("release 7za fail");
    return InstErrorCode::kArchiveLibraryWriteFailed;
  }
  const InstErrorCode code = InstallComps();
  DiscardArchiveLibrary(&library_);
  if (code != InstErrorCode::kSuccess) {
    LOG("install comps fail {}", ToInt(code));
    return code;
  }
  LOG("install comps success");
  if (!SetCorvaneRegisteryPost()) {
    LOG("set post registery fail");
    return InstErrorCode::kRegistryStepFailed;
  }
  LOG("set post registery success");
  SetUninstallRegistry();
  SetAutoStartSwitch();
  if (host_.ComponentsFromOemTable()) host_.DeleteOemEntry();
  oem::AddOemCounter(oem::OemChannelBits(), "cvn");
  return InstErrorCode::kSuccess;
}

bool InstallStage::SetPreRegistry() {
  MultiInst& inst = MultiInst::GetInstance();
  const bool ok = inst.SetInstallPath(settings_.install_dir) &&
                  RegSetString(HKEY_LOCAL_MACHINE, inst.GetRegKey(0), L"CorvaneData", settings_.data_dir) &&
                  RegSetQword(HKEY_CURRENT_USER, inst.GetRegKey(1), L"BrandCode", 0);
  if (!ok) ReportDtError(ToInt(InstErrorCode::kRegistryStepFailed), 0, "install impl pre");
  return ok;
}

bool InstallStage::ReleaseUnzipTool() {
  const DWORD result = ReleaseArchiveLibrary(settings_.resource_module, settings_.seven_zip_path, &library_);
  if (result == ERROR_SUCCESS) {
    // Loaded from where it was written: a folder made for this stage alone.
    settings_.seven_zip_path = library_.path;
    return true;
  }
  LOG("ReleaseRC false, file path: {}, native code: {}", WideToUtf8(settings_.seven_zip_path), result);
  ReportDtError(ToInt(InstErrorCode::kArchiveLibraryWriteFailed), static_cast<int32_t>(result),
                WideToUtf8(settings_.seven_zip_path));
  return false;
}

void InstallStage::HoldArchiveFolder(HANDLE product_folder) {
  copy_archives_ = !IsProductComponentFolder(settings_.data_dir, settings_.component_dir);
  // A download folder the user named is held from its drive's root down, never through a link,
  // as the install-only run has not held it before: its archives are opened and removed only
  // relative to it.
  archives_error_ = copy_archives_ ? archives_.OpenFromRoot(settings_.component_dir, false)
                                   : archives_.OpenBelow(product_folder, settings_.component_dir, {}, false);
  if (archives_error_ != ERROR_SUCCESS) {
    LOG("archive folder not held: {}, {}", WideToUtf8(settings_.component_dir), archives_error_);
  }
}

DWORD InstallStage::CopyArchive(HANDLE archive, const std::wstring& name, uint64_t size, base::ScopedHandle* copy,
                                std::string* md5, const std::atomic<bool>* stop) {
  if (!library_.folder) {
    LOG("archive not copied: no administrators' folder is held for it: {}", WideToUtf8(name));
    return ERROR_PATH_NOT_FOUND;
  }
  // Made new in the library's folder (made afresh, held, administrators and the system only),
  // relative to its handle; gone once the last handle to it closes, whatever ends its use.
  DWORD error = ERROR_SUCCESS;
  base::ScopedHandle made = base::NtOpenEntry(library_.folder.get(), name, GENERIC_READ | GENERIC_WRITE | DELETE,
                                              FILE_SHARE_READ, kNtFileCreate, kNtNewFileOptions, nullptr, &error);
  if (!made) {
    LOG("archive copy not made: {}, {}", WideToUtf8(name), error);
    return error;
  }
  // Never more than the listed size: a sparse file in the user's folder may claim any length
  // and would fill the system drive.
  error = CopyHandleWithMd5(archive, made.get(), size, md5, stop);
  if (error == ERROR_FILE_TOO_LARGE) {
    LOG("archive not copied: {} is longer than its listed {} bytes", WideToUtf8(name), size);
    return error;
  }
  if (error != ERROR_SUCCESS) {
    if (error != ERROR_CANCELLED) LOG("archive not copied: {}, {}", WideToUtf8(name), error);
    return error;
  }
  *copy = std::move(made);
  return ERROR_SUCCESS;
}

DWORD InstallStage::HoldVerifiedArchive(const data::Component& component, base::ScopedHandle* held,
                                        const std::atomic<bool>* stop) {
  const std::wstring name = ComponentArchiveName(component);
  if (!archives_.held()) return archives_error_;
  base::ScopedHandle archive = archives_.OpenExistingFile(name, GENERIC_READ, FILE_SHARE_READ);
  if (!archive) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_CANT_ACCESS_FILE) {
      LOG("archive is not a plain file: {}", component.name);
    } else {
      LOG("archive not opened: {}, {}", component.name, error);
    }
    return error ? error : ERROR_FILE_NOT_FOUND;
  }
  std::string actual;
  if (copy_archives_) {
    // What is checked is what was written to the copy, and the copy is what is unpacked: the
    // user's file may change after this, through a mapping no sharing keeps out.
    base::ScopedHandle copy;
    if (const DWORD error = CopyArchive(archive.get(), name, component.size, &copy, &actual, stop); error != ERROR_SUCCESS) return error;
    archive = std::move(copy);
  } else {
    // Read from the held handle: what is checked is what the extraction reads.
    actual = GetHandleMd5(archive.get(), stop);
  }
  if (stop && stop->load()) return ERROR_CANCELLED;
  if (actual != Upper(component.md5)) {
    LOG("archive md5 mismatch: {}, expected {}, found {}", component.name, component.md5, actual);
    return ERROR_INVALID_DATA;
  }
  *held = std::move(archive);
  return ERROR_SUCCESS;
}

bool InstallStage::WillUnpack(const data::Component& component) const {
  return component.type != ComponentType::kBox && !UnpackDir(component).empty() && host_.IsComponentUsable(component);
}

InstErrorCode InstallStage::UnpackAndSetUp(size_t index, const data::Component& component, const std::wstring& unpack_dir,
                                           ArchiveChecks* checks) {
  // Held, refusing writers, from the digest check until the extraction has read it.
  base::ScopedHandle archive;
  DWORD held = ERROR_SUCCESS;
  if (!checks || !checks->Take(index, &held, &archive)) held = HoldVerifiedArchive(component, &archive);
  if (held == ERROR_INVALID_DATA) {
    ReportDtError(ToInt(InstErrorCode::kMainMd5Mismatch), 0, "archive md5 mismatch", component.name);
    return InstErrorCode::kMainMd5Mismatch;
  }
  if (held != ERROR_SUCCESS) {
    ReportDtError(ToInt(InstErrorCode::kMainExtractFailed), static_cast<int32_t>(held), "archive not opened", component.name);
    return InstErrorCode::kMainExtractFailed;
  }
  UnpackedComponent unpacked;
  if (!UnzipComponent(component, archive.get(), unpack_dir, &unpacked)) return InstErrorCode::kMainExtractFailed;
  archive.reset();
  LOG("extract file success");
  if (!CheckComponentIntegrity(component, unpack_dir)) return InstErrorCode::kMainKeyFilesMissing;
  if (!ExecuteSetup(component, unpack_dir, &unpacked)) return InstErrorCode::kMainSetupFailed;
  LOG("execute setup success");
  return InstErrorCode::kSuccess;
}

InstErrorCode InstallStage::InstallComps() {
  const std::vector<data::Component>& components = host_.StageComponents();
  // The install folder (the set-up programs fill it) and the unpack folders' parent: made with
  // their rights, or used only when the administrators own them; held to the end of the stage.
  const std::wstring chosen = ChosenInstallFolder(settings_.install_dir);
  base::ScopedHandle install_folder, component_folder;
  const struct {
    const std::wstring folder;
    base::FolderRights rights;
    base::ScopedHandle* held;
  } product_folders[] = {{settings_.install_dir, base::FolderRights::kProgramFiles, &install_folder},
                         {settings_.data_dir + L"\\Component", base::FolderRights::kAdminOnly, &component_folder}};
  for (const auto& product : product_folders) {
    const DWORD error = base::PrepareProductFolder(chosen, product.folder, product.rights, product.held);
    if (error == ERROR_SUCCESS) continue;
    if (error == ERROR_INVALID_OWNER || error == ERROR_INVALID_ACL || error == ERROR_CANT_ACCESS_FILE ||
        error == ERROR_MEDIA_INCOMPATIBLE) {
      // The rule's own line names the level, its owner and the right that failed.
      LOG("install stopped: {} or a folder above it is refused, {}", WideToUtf8(product.folder), error);
    } else {
      LOG("install stopped: product folder not made: {}, {}", WideToUtf8(product.folder), error);
    }
    ReportDtError(ToInt(InstErrorCode::kMainExtractFailed), static_cast<int32_t>(error), "product folder refused",
                  WideToUtf8(product.folder));
    return InstErrorCode::kMainExtractFailed;
  }
  HoldArchiveFolder(component_folder.get());
  // Copies are not made ahead: each takes the archive's size on the system drive until it is
  // unpacked, so one at a time.
  std::vector<size_t> ahead;
  for (size_t i = 0; i < components.size() && !copy_archives_; ++i) {
    if (WillUnpack(components[i])) ahead.push_back(i);
  }
  ArchiveChecks checks(library_.file ? settings_.seven_zip_path : std::wstring(), std::move(ahead),
                       [this, &components](size_t i, base::ScopedHandle* held, const std::atomic<bool>& stop) {
                         return HoldVerifiedArchive(components[i], held, &stop);
                       });
  for (size_t i = 0; i < components.size(); ++i) {
    const data::Component& component = components[i];
    const auto start = std::chrono::steady_clock::now();
    host_.NotifyInstalling(i, component.type);
    LOG("start install {}, {}", component.name, component.version);
    InstErrorCode code = InstErrorCode::kSuccess;
    if (component.type != ComponentType::kBox) {
      ReportInstallerStage(kUnpackAndSetupStage, 1, ToInt(component.type), 0, 0);
      const std::wstring unpack_dir = UnpackDir(component);
      if (unpack_dir.empty()) {
        // A name from outside that is not one plain path component builds no path at all.
        LOG("unsafe component name: {}", component.name);
        ReportDtError(ToInt(InstErrorCode::kMainExtractFailed), 0, "unsafe component name", component.name);
        code = InstErrorCode::kMainExtractFailed;
      } else if (!host_.IsComponentUsable(component)) {
        // Its download failed in this run: whatever archive lies there is not the listed one.
        LOG("component not usable after download: {}", component.name);
        code = component.type == ComponentType::kMain ? InstErrorCode::kDownloadFailed : InstErrorCode::kMainExtractFailed;
      } else {
        code = UnpackAndSetUp(i, component, unpack_dir, &checks);
      }
      if (code != InstErrorCode::kSuccess) {
        LOG("install component failed: {}, {}, err={}", component.name, component.version, ToInt(code));
      } else {
        LOG("install component success: {}, {}", component.name, component.version);
      }
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      ReportInstallerStage(kUnpackAndSetupStage, 0, ToInt(component.type), elapsed.count(), ToInt(code));
      if (component.type == ComponentType::kMain) {
        if (code != InstErrorCode::kSuccess) return code;
        WriteMainVersionFile(install_folder.get());
      }
    }
    if (settings_.install_ui == 1) {
      const std::wstring archive = ComponentArchiveName(component);
      if (!archive.empty() && !archives_.RemoveFile(archive)) {
        LOG("archive not removed: {}, folder error {}", WideToUtf8(archive), archives_error_);
      }
    }
    if (code == InstErrorCode::kSuccess) LOG("install success {}", component.name);
  }
  return InstErrorCode::kSuccess;
}

void InstallStage::WriteMainVersionFile(HANDLE install_folder) {
  const std::wstring dir = MultiInst::GetInstance().GetComponentVersionDir(1, false);
  std::wstring top = settings_.install_dir;
  while (top.size() > 3 && (top.back() == L'\\' || top.back() == L'/')) top.pop_back();
  if (dir.size() <= top.size() + 1 || dir[top.size()] != L'\\' ||
      ::CompareStringOrdinal(dir.c_str(), static_cast<int>(top.size()), top.c_str(), static_cast<int>(top.size()),
                             TRUE) != CSTR_EQUAL) {
    LOG("[ERROR] main_version not written: {} is not below the install folder", WideToUtf8(dir));
    return;
  }
  // Reached from the held install folder one name at a time, never through a link (one planted
  // while the folder was open to others would send the file wherever it points), and held
  // while written: no level can be swapped between a check and the write.
  base::HeldFolderChain chain;
  if (const DWORD error = chain.OpenBelow(install_folder, top, {dir.substr(top.size() + 1)}, false);
      error != ERROR_SUCCESS) {
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      LOG("[ERROR] main_version not written: {} is a link or no folder, {}", WideToUtf8(dir), error);
    }
    return;
  }
  const std::wstring path = dir + L"\\MAIN_VERSION";
  base::ScopedHandle file = chain.OpenFile(L"MAIN_VERSION", true);
  if (!file) {
    LOG("[ERROR] create main_version file error: {}, {}", WideToUtf8(path), ::GetLastError());
    return;
  }
  const std::string& version = settings_.main_version;
  DWORD written = 0;
  if (!::WriteFile(file.get(), version.data(), static_cast<DWORD>(version.size()), &written, nullptr) ||
      written != version.size()) {
    LOG("[ERROR] write main_version file error: {}, {}", WideToUtf8(path), ::GetLastError());
  }
}

bool InstallStage::UnzipComponent(const data::Component& component, HANDLE archive, const std::wstring& unpack_dir,
                                  UnpackedComponent* unpacked) {
  HRESULT last_code = S_OK;
  std::string last_message;
  for (int attempt = 0; attempt < 3; ++attempt) {
    base::RemoveTreeNoFollow(unpack_dir);
    // Made afresh for administrators and the system only, and held: nobody else can put a
    // file or a link into it, or swap it, while it is unpacked into and set up from.
    base::ScopedHandle folder;
    if (const DWORD error = base::CreateProtectedFolder(unpack_dir, base::FolderRights::kAdminOnly, &folder);
        error != ERROR_SUCCESS) {
      last_code = HRESULT_FROM_WIN32(error);
      last_message = "unpack folder not secured";
      LOG("unpack folder not secured: {}, {}", WideToUtf8(unpack_dir), error);
      continue;
    }
    bit7z::BitExtractor::HeldFiles held;
    held[store_programs::kSetupExe];
    try {
      g_component_extract.Get()(settings_.seven_zip_path, archive, ArchivePath(component), unpack_dir, &held);
      if (unpacked) {
        unpacked->folder = std::move(folder);
        unpacked->setup = std::move(held[store_programs::kSetupExe]);
      }
      return true;
    } catch (const bit7z::BitException& e) {
      last_code = e.hresultCode();
      last_message = e.what();
      LOG("extract file fail, error code: {}, error message: {}", static_cast<int32_t>(last_code), last_message);
    }
  }
  ReportDtError(ToInt(InstErrorCode::kMainExtractFailed), static_cast<int32_t>(last_code), last_message);
  return false;
}

bool InstallStage::CheckComponentIntegrity(const data::Component& component, const std::wstring& unpack_dir) {
  if (component.type != ComponentType::kMain) return true;
  for (const wchar_t* key_file : store_programs::kMainComponentKeyFiles) {
    const std::filesystem::path path = std::filesystem::path(unpack_dir) / key_file;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) {
      LOG("{} not exist", WideToUtf8(path.wstring()));
      ReportDtError(ToInt(InstErrorCode::kMainKeyFilesMissing), 0, WideToUtf8(path.wstring()));
      return false;
    }
  }
  return true;
}

bool InstallStage::ExecuteSetup(const data::Component& component, const std::wstring& unpack_dir,
                                UnpackedComponent* unpacked) {
  const std::wstring command_line = BuildCommandLine(store_programs::SetupOptions(
      settings_.auto_start_market != 0, component.type == ComponentType::kMain, settings_.target_is_engine));
  base::ScopedHandle process;
  // Not in this process's working folder (the user's downloads), and not in the unpack folder
  // either: the next run removes and remakes that folder, which a process left working in it
  // (a console host, a program the set-up starts) would keep it from.
  DWORD error = ShellExecuteStart(unpack_dir + L"\\" + store_programs::kSetupExe, command_line, SystemFolder(),
                                  SW_SHOWNORMAL, &process);
  // Started (or not): the program's file and folder need no more holding.
  if (unpacked) *unpacked = UnpackedComponent{};
  uint32_t exit_code = 0;
  if (error == ERROR_SUCCESS && process) error = WaitForExit(process.get(), &exit_code, INFINITE);
  const int32_t code = static_cast<int32_t>(error != ERROR_SUCCESS ? error : exit_code);
  if (code == 0) return true;
  ReportDtError(ToInt(InstErrorCode::kMainSetupFailed), code, "");
  LOG("execute setup fail, code: {}", code);
  return false;
}

bool InstallStage::SetCorvaneRegisteryPost() {
  if (settings_.client_type == -1) {
    bool has_box = false, has_image = false;
    for (const auto& component : host_.StageComponents()) {
      has_box = has_box || component.type == ComponentType::kBox;
      has_image = has_image || component.type == ComponentType::kImage;
    }
    SetClientType(has_box && has_image ? 0 : 1);
  } else if (GetClientType() == -1) {
    SetClientType(settings_.client_type);
  }
  MultiInst::GetInstance().SetExperimentId(settings_.experiment_id ? settings_.experiment_id() : std::string());

  const std::string& version = settings_.main_version;
  LOG("SetMainVersion: {}", version);
  if (version.empty() || version == "1.0.0.0") {
    ReportDtError(ToInt(InstErrorCode::kRegistryStepFailed), 0, "main version error", version);
    return false;
  }
  const bool written = RetryUntil([&] { return MultiInst::GetInstance().SetMainVersion(version); }, 3, 500,
                                  g_install_stage_pause.Get());
  if (written) return true;
  LOG("[ERROR] SetMainVersion failed: {}", version);
  ReportDtError(ToInt(InstErrorCode::kRegistryStepFailed), 0, "install post");
  return false;
}

void InstallStage::SetUninstallRegistry() {
  WriteUninstallEntry(Utf8ToWide(settings_.main_version), settings_.target_is_engine);
}

void InstallStage::SetAutoStartSwitch() {
  const bool on = settings_.auto_start_market != 0;
  RegSetQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetStoreSettingsRegKey(), L"CorvaneAutoStartSwitch", on ? 1 : 0);
  SetAppStoreAutoStartSwitch(on ? 1 : 0);
}

namespace {

struct ProductKeyBeforeRun {
  std::mutex mutex;
  // A tree that existed but was not read whole (changed while read, or beyond the copy's
  // bounds) cannot be put back: the clean-up leaves it as it is rather than delete it.
  RegistryTreeRead machine_outcome = RegistryTreeRead::kAbsent;
  std::optional<RegistryKeyCopy> machine;
  // Read with the user's rights only; when they could not be taken, the user's tree is not
  // known and the clean-up leaves it alone.
  bool user_read = false;
  RegistryTreeRead user_outcome = RegistryTreeRead::kAbsent;
  std::optional<RegistryKeyCopy> user;
};

ProductKeyBeforeRun& BeforeRun() {
  static ProductKeyBeforeRun* before = new ProductKeyBeforeRun;
  return *before;
}

}  // namespace

void RememberProductKeyBeforeRun() {
  const std::wstring key = MultiInst::GetInstance().GetRegKey(0);
  ProductKeyBeforeRun& before = BeforeRun();
  std::lock_guard lock(before.mutex);
  before.machine = ReadRegistryTree(HKEY_LOCAL_MACHINE, key, &before.machine_outcome);
  if (before.machine_outcome == RegistryTreeRead::kNotWhole) {
    LOG("product key under local machine not read whole: a failed run leaves it as it is");
  }
  base::UserRightsScope rights("product key read under current user");
  before.user_read = rights.ok();
  before.user_outcome = RegistryTreeRead::kAbsent;
  before.user = rights.ok() ? ReadRegistryTree(HKEY_CURRENT_USER, key, &before.user_outcome) : std::nullopt;
  if (before.user_read && before.user_outcome == RegistryTreeRead::kNotWhole) {
    LOG("product key under current user not read whole: a failed run leaves it as it is");
  }
}

void CleanupRegistryOnFailure() {
  if (IsCvnPartlyInstalled()) return;
  const std::wstring key = MultiInst::GetInstance().GetRegKey(0);
  ProductKeyBeforeRun& before = BeforeRun();
  std::lock_guard lock(before.mutex);
  // What this run wrote is gone; what was there before it comes back as it was.
  if (before.machine_outcome == RegistryTreeRead::kNotWhole) {
    LOG("product key under local machine left as it is: it was not read whole before the run");
  } else {
    RegDeleteTreeRecursive(HKEY_LOCAL_MACHINE, key);
    if (before.machine && !WriteRegistryTree(HKEY_LOCAL_MACHINE, key, *before.machine)) {
      LOG("product key not restored under local machine");
    }
  }
  // The user's own registry is one of the user's places: a link the user put there reaches only
  // what the user could reach.
  if (!before.user_read) {
    LOG("product key under current user left as it is: it was not read with the user's rights");
    return;
  }
  if (before.user_outcome == RegistryTreeRead::kNotWhole) {
    LOG("product key under current user left as it is: it was not read whole before the run");
    return;
  }
  base::UserRightsScope rights("product key under current user");
  if (!rights.ok()) {
    LOG("product key under current user left as it is: the user's rights could not be taken, error {}",
        rights.error());
    return;
  }
  RegDeleteTreeRecursive(HKEY_CURRENT_USER, key);
  if (before.user && !WriteRegistryTree(HKEY_CURRENT_USER, key, *before.user)) {
    LOG("product key not restored under current user");
  }
}

void CreateStoreLinksOnThisThread(bool desktop, bool start_menu) {
  // The install thread has no apartment of its own; the shell's link objects need one.
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (desktop) CreateStoreDesktopLink();
  if (start_menu) CreateStoreStartMenuLink();
  if (SUCCEEDED(hr)) ::CoUninitialize();
}

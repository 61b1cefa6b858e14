#pragma once
// The install stage: first registry values, the archive library written out, each component
// unpacked into its own folder, checked and set up by its own "Setup.exe", then the main
// version, client type, experiment id, uninstall entry, autostart switches and the OEM
// bookkeeping. Also the registry clean-up after a failed download stage.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/held_chain.h"
#include "base/scoped_handle.h"
#include "base/seam.h"
#include "bit7z/bit_extractor.h"
#include "data/client_update_info.h"
#include "impl/install_status.h"
#include "impl/unzip_tool.h"

class GConfig;
class ArchiveChecks;

// What the stage needs of the engine that runs it.
class InstallStageHost {
 public:
  virtual ~InstallStageHost() = default;
  virtual bool RequestCompInfo() = 0;
  virtual const std::vector<data::Component>& StageComponents() const = 0;
  virtual void NotifyInstalling(size_t index, ComponentType type) = 0;
  // False for a component whose archive failed to download or verify in this run.
  virtual bool IsComponentUsable(const data::Component& component) const = 0;
  // True when the list came from the OEM table; its entry is deleted after a good install.
  virtual bool ComponentsFromOemTable() const = 0;
  virtual void DeleteOemEntry() = 0;
};

// The configuration the stage reads, taken from GConfig by InstallStageSettings::From.
struct InstallStageSettings {
  std::wstring install_dir;
  std::wstring data_dir;
  std::wstring component_dir;
  std::wstring seven_zip_path;
  HMODULE resource_module = nullptr;  // carries the archive library as "CUSTOM" 103
  int32_t install_ui = 0;
  int32_t install_action = 0;
  uint32_t auto_start_market = 1;
  int32_t client_type = -1;
  bool target_is_engine = false;
  std::string main_version;
  // Read once the component list is known (the list names the main version); optional.
  std::function<std::string()> read_main_version;
  std::function<std::string()> experiment_id;  // read under the configuration's lock

  static InstallStageSettings From(GConfig& config, const std::wstring& seven_zip_path);
};

// What stays open between a component's unpacking and the start of its set-up program, so
// that nothing in its folder can be swapped in between.
struct UnpackedComponent {
  base::ScopedHandle folder;  // the unpack folder, without delete sharing
  base::ScopedHandle setup;   // "Setup.exe", read sharing only
};

class InstallStage {
 public:
  InstallStage(InstallStageHost& host, InstallStageSettings settings) : host_(host), settings_(std::move(settings)) {}

  InstErrorCode InstallStageImpl();
  bool SetPreRegistry();
  bool ReleaseUnzipTool();
  InstErrorCode InstallComps();
  // Empties the unpack folder, makes it administrators-and-system only and unpacks the
  // component's archive into it from `archive`, the archive held since its check (never
  // opened again by name); `unpacked` receives the folder and Setup.exe, held.
  bool UnzipComponent(const data::Component& component, HANDLE archive, const std::wstring& unpack_dir,
                      UnpackedComponent* unpacked = nullptr);
  bool CheckComponentIntegrity(const data::Component& component, const std::wstring& unpack_dir);
  // Runs Setup.exe and waits for it; what `unpacked` holds is let go once the process started.
  bool ExecuteSetup(const data::Component& component, const std::wstring& unpack_dir,
                    UnpackedComponent* unpacked = nullptr);
  bool SetCorvaneRegisteryPost();
  void SetUninstallRegistry();
  void SetAutoStartSwitch();

  // The archive and the unpack folder of a component; empty for a name that is not one plain
  // path component.
  std::wstring ArchivePath(const data::Component& component) const;
  std::wstring UnpackDir(const data::Component& component) const;

  // Held from ReleaseUnzipTool to the end of the stage: the library cannot be swapped.
  const base::ScopedHandle& held_library() const { return library_.file; }
  // Where ReleaseUnzipTool wrote the library (empty before).
  const std::wstring& library_path() const { return library_.path; }

 private:
  // The archive opened relative to the held archive folder for reading with read sharing only
  // (no writer, no rename, no delete while held) and its digest checked on that handle; from a
  // folder not the product's own, copied first into a new file in the library's folder and
  // the copy, checked as written, held instead. 0, ERROR_INVALID_DATA for a digest that does
  // not match, ERROR_CANCELLED when `stop` was set, or the Win32 error of the open or copy.
  DWORD HoldVerifiedArchive(const data::Component& component, base::ScopedHandle* held,
                            const std::atomic<bool>* stop = nullptr);
  // Holds the folder the archives lie in (`product_folder`: the product's component folder,
  // held) for the rest of the stage, and whether its archives are copied before their check.
  void HoldArchiveFolder(HANDLE product_folder);
  // Copies the open `archive` into a file made new in the library's folder, removed when its
  // last handle closes; the copy in `copy`, the digest of what was written in `md5`. An archive
  // longer than the component's listed `size` is refused (ERROR_FILE_TOO_LARGE) and not copied
  // past it.
  DWORD CopyArchive(HANDLE archive, const std::wstring& name, uint64_t size, base::ScopedHandle* copy,
                    std::string* md5, const std::atomic<bool>* stop);
  // Whether the loop below unpacks and sets up this component (the checks ahead of it agree).
  bool WillUnpack(const data::Component& component) const;
  // One component: archive held and verified (ahead of time by `checks` when it has it),
  // unpacked, checked, set up.
  InstErrorCode UnpackAndSetUp(size_t index, const data::Component& component, const std::wstring& unpack_dir,
                               ArchiveChecks* checks);
  // MAIN_VERSION in the main component's versioned folder, reached from the held install folder.
  void WriteMainVersionFile(HANDLE install_folder);

  InstallStageHost& host_;
  InstallStageSettings settings_;
  ReleasedLibrary library_;
  // The archives' folder from InstallComps on (why not, in archives_error_); copy_archives_ when
  // it is not the product's administrators-only folder, so that its archives may change after a
  // check (a user's writable mapping outlives every handle and ignores the held one's sharing).
  base::HeldFolderChain archives_;
  DWORD archives_error_ = ERROR_PATH_NOT_FOUND;
  bool copy_archives_ = false;
};

// Unless the store is partly installed: deletes the product key under both hives, then puts
// back what it held before the run (RememberProductKeyBeforeRun). A hive's key that existed but
// was not read whole then (see ReadRegistryTree) is left as it is: it could not be put back.
void CleanupRegistryOnFailure();
// Reads the product key (local machine and current user) as it is before this run writes to
// it; the clean-up above puts it back, so values an administrator set (a CA bundle, the debug
// hosts) survive a cancelled or failed run. Called once at start-up.
void RememberProductKeyBeforeRun();

// Creates the store's desktop and Start-menu links from any thread: COM is initialised for the
// calls (apartment-threaded) unless the thread already has it.
void CreateStoreLinksOnThisThread(bool desktop, bool start_menu);

// The pause between main-version tries (500 ms); tests do not wait.
using StagePause = std::function<void(std::chrono::milliseconds)>;
extern base::Seam<StagePause> g_install_stage_pause;

// One component's extraction: library path, the held archive and its path (for messages),
// target folder, the files to keep open; throws bit7z::BitException.
using ComponentExtract = std::function<void(const std::wstring& library, HANDLE archive, const std::wstring& archive_path,
                                            const std::wstring& folder, bit7z::BitExtractor::HeldFiles* held)>;
void DefaultComponentExtract(const std::wstring& library, HANDLE archive, const std::wstring& archive_path,
                             const std::wstring& folder, bit7z::BitExtractor::HeldFiles* held);
extern base::Seam<ComponentExtract> g_component_extract;

#pragma once
// The diagnosis collector: the report, the event logs and the product's log files, copied flat
// into a fresh staging folder beside the pack (administrators and system only, held while it is
// filled and packed) and packed into one 7z archive.
//
// The pack's folder lies in the user's temp, whose path the user names and whose upper levels
// the user may re-point at any moment: after the folder is held, nothing in it or in the
// staging folder is reached by a path again. Every file is made, written, listed, read, packed
// and removed through the held folders' handles.
//
// It may run elevated over folders other users can write: links are never followed (see
// diagnosis_files.h), each copy takes at most the last 16 MiB of its file, the staging folder
// stops growing at 200 MiB (sources in rule order, later ones dropped), and a pack over its own
// cap is removed. Only one collection runs at a time in the process.

#include <cstdint>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "base/held_chain.h"
#include "base/scoped_handle.h"
#include "base/seam.h"

namespace diagnosis {

inline constexpr wchar_t kStagingFolderName[] = L"CorvaneDiagnosis";
inline constexpr uint64_t kFileTailBytes = 16ull << 20;
inline constexpr uint64_t kStagingCapBytes = 200ull << 20;
inline constexpr uint64_t kPackCapBytes = 200ull << 20;
inline constexpr uint64_t kExtraFileLimitBytes = 52428800;  // extra files of this size or more are skipped

// One staged file as the packer gets it: its name and the collector's open handle (read access;
// valid for the packer's call).
struct StagedFile {
  std::wstring name;
  HANDLE file = nullptr;
};
// Writes the 7z archive into `archive` (a new, empty file the collector made and holds, open for
// reading and writing) holding `files`, each under its name. False on failure (the collector
// removes the archive then).
using DiagnosisPacker = std::function<bool(const std::vector<StagedFile>& files, HANDLE archive)>;

// True when the archive was written. The staging folder is gone when it returns. False at once,
// touching nothing, while another collection of this process runs.
bool CollectDiagnosis(const std::wstring& archive_path, const std::vector<std::wstring>& extra_files,
                      const DiagnosisPacker& packer);

// Where the sources are; the product environment unless a test gives its own.
struct SourceFolders {
  std::wstring data_dir;         // MultiInst::GetDataPath
  std::wstring engine_dir;       // component folder of the engine
  std::wstring ainirro_dir;      // component folder of the AI assistant
  std::wstring box_version_dir;  // version folder of the box
  std::wstring image_dir;        // component folder of the image
  std::wstring app_dir;          // MultiInst::GetAppDir
  std::wstring product_temp;     // TempSubDirPath(0): named, never made here
  std::wstring system_temp;      // the system's temporary folder
  std::wstring context_menu_dir; // app-data sub-folder 9
};
SourceFolders ProductSourceFolders();
extern base::Seam<std::function<SourceFolders()>> g_source_folders;

// Exports one channel's events of the last three days into the new file `target`; 0 or a
// Windows error. Runs with the user's rights (see ExportEventLogs).
using EventLogExport = std::function<uint32_t(const std::wstring& channel, const std::wstring& query,
                                              const std::wstring& target)>;
extern base::Seam<EventLogExport> g_event_log_export;

// Copies into the held staging folder under a size budget; the first copy of a name wins. Every
// file is made new in the held folder (one name, never through what stands there) and written
// through its handle.
class Staging {
 public:
  Staging(base::HeldFolderChain folder, uint64_t budget) : folder_(std::move(folder)), budget_(budget) {}
  // What was staged goes with it, each file removed by its handle.
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const base::HeldFolderChain& folder() const { return folder_; }
  // Copies the tail of `source` under `name`; false when skipped. While opening only, the
  // source is only opened (with the thread's rights of the moment) and kept for WritePending.
  bool Copy(const std::wstring& source, const std::wstring& name);
  void set_open_only(bool on) { open_only_ = on; }
  // Copies what was kept while opening only, in order, under the budget.
  void WritePending();
  // Copies the whole of the open file `in` (of `size` bytes) under `name`, or nothing when it
  // does not fit in what is left of the budget; false when skipped.
  bool AddWhole(HANDLE in, uint64_t size, const std::wstring& name);
  // Writes `bytes` under `name`, or nothing when they do not fit; false when skipped.
  bool Write(const std::wstring& name, const std::string& bytes);
  // Every file staged so far, in order, with the handle it was made and written through (kept
  // open, for reading too, until the staging ends): what is packed is what was staged, never
  // what a name or a listing shows.
  std::vector<StagedFile> Files() const;
  uint64_t used() const { return used_; }

 private:
  struct Pending {
    base::ScopedHandle in;
    uint64_t size = 0;
    std::wstring name;
  };
  // Makes `name` new in the held folder and fills it through its handle with `fill` (the bytes
  // written, or -1); a failed fill removes the file by that handle, a filled one keeps it.
  int64_t Stage(const std::wstring& name, const std::function<int64_t(HANDLE out)>& fill);

  base::HeldFolderChain folder_;
  std::vector<std::pair<std::wstring, base::ScopedHandle>> staged_;
  uint64_t budget_;
  uint64_t used_ = 0;
  bool open_only_ = false;
  std::vector<Pending> pending_;
};

bool IsVersionFolderName(const std::string& name_utf8);
bool PassesLogNameFilter(const std::string& name_utf8);
// Each channel is exported with the user's rights into `scratch` (the user's own held pack
// folder) by its path, the one step that cannot be done through a handle: what a re-pointed
// path reaches is what the user could write anyway. The export is then opened through the held
// folder, copied into the staging folder and removed by its handle.
void ExportEventLogs(const base::HeldFolderChain& scratch, Staging& staging);
void CopyLogsWithTag(const std::string& tag, const std::wstring& source, Staging& staging);
void CopyLogFileWithTag(Staging& staging, const std::string& tag, const std::wstring& path);
void CopySetupLogs(const SourceFolders& sources, Staging& staging);
void CopyVersionLogs(const std::wstring& engine_dir, Staging& staging);
void CopyAiNirroVersionLogs(const std::wstring& ainirro_dir, Staging& staging);
void CopyHoxenLogs(const std::wstring& engine_dir, const std::wstring& app_dir, Staging& staging);
void CopyTempLogs(const std::wstring& product_temp, Staging& staging);

}  // namespace diagnosis

#pragma once
// The diagnosis collector: the report, the event logs and the product's log files, copied flat
// into a fresh staging folder beside the pack (administrators and system only, held while it is
// filled and packed) and packed into one 7z archive.
//
// It may run elevated over folders other users can write: links are never followed (see
// diagnosis_files.h), each copy takes at most the last 16 MiB of its file, the staging folder
// stops growing at 200 MiB (sources in rule order, later ones dropped), and a pack over its own
// cap is removed. Only one collection runs at a time in the process.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/scoped_handle.h"
#include "base/seam.h"

namespace diagnosis {

inline constexpr wchar_t kStagingFolderName[] = L"CorvaneDiagnosis";
inline constexpr uint64_t kFileTailBytes = 16ull << 20;
inline constexpr uint64_t kStagingCapBytes = 200ull << 20;
inline constexpr uint64_t kPackCapBytes = 200ull << 20;
inline constexpr uint64_t kExtraFileLimitBytes = 52428800;  // extra files of this size or more are skipped

// Writes the 7z archive `archive` holding `files`, each under its bare name. False on failure
// (no archive is left then).
using DiagnosisPacker = std::function<bool(const std::vector<std::wstring>& files, const std::wstring& archive)>;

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

// Exports one channel's events of the last three days; 0 or a Windows error.
using EventLogExport = std::function<uint32_t(const std::wstring& channel, const std::wstring& query,
                                              const std::wstring& target)>;
extern base::Seam<EventLogExport> g_event_log_export;

// Copies into the staging folder under a size budget; the first copy of a name wins.
class Staging {
 public:
  Staging(std::wstring folder, uint64_t budget) : folder_(std::move(folder)), budget_(budget) {}
  const std::wstring& folder() const { return folder_; }
  // Copies the tail of `source` under `name`; false when skipped. While opening only, the
  // source is only opened (with the thread's rights of the moment) and kept for WritePending.
  bool Copy(const std::wstring& source, const std::wstring& name);
  void set_open_only(bool on) { open_only_ = on; }
  // Copies what was kept while opening only, in order, under the budget.
  void WritePending();
  // Counts a file written into the folder by someone else; removes it when it does not fit.
  void Account(const std::wstring& name);
  uint64_t used() const { return used_; }

 private:
  struct Pending {
    base::ScopedHandle in;
    uint64_t size = 0;
    std::wstring name;
  };
  std::wstring folder_;
  uint64_t budget_;
  uint64_t used_ = 0;
  bool open_only_ = false;
  std::vector<Pending> pending_;
};

bool IsVersionFolderName(const std::string& name_utf8);
bool PassesLogNameFilter(const std::string& name_utf8);
void ExportEventLogs(const std::wstring& folder, Staging& staging);
void CopyLogsWithTag(const std::string& tag, const std::wstring& source, Staging& staging);
void CopyLogFileWithTag(Staging& staging, const std::string& tag, const std::wstring& path);
void CopySetupLogs(const SourceFolders& sources, Staging& staging);
void CopyVersionLogs(const std::wstring& engine_dir, Staging& staging);
void CopyAiNirroVersionLogs(const std::wstring& ainirro_dir, Staging& staging);
void CopyHoxenLogs(const std::wstring& engine_dir, const std::wstring& app_dir, Staging& staging);
void CopyTempLogs(const std::wstring& product_temp, Staging& staging);

}  // namespace diagnosis

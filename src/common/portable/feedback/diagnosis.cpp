#include "portable/feedback/diagnosis.h"

#include <windows.h>
#include <sddl.h>
#include <winevt.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdio>

#include "base/admin_folder.h"
#include "base/held_chain.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "base/user_rights.h"
#include "portable/feedback/diagnosis_files.h"
#include "portable/feedback/diagnosis_report.h"
#include "product/folders.h"
#include "product/multi_inst.h"

namespace diagnosis {

namespace {

constexpr ComponentKind kCorvaneKind = 1, kBoxKind = 2, kImageKind = 3, kAiNirroKind = 201;
constexpr int kContextMenuAppDataIndex = 9;
constexpr wchar_t kEventQuery[] = L"Event[System[TimeCreated[timediff(@SystemTime) <= 259200000]]]";

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  if (folder.back() == L'\\' || folder.back() == L'/') return folder + name;
  return folder + L"\\" + name;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

uint32_t ExportWithEventLog(const std::wstring& channel, const std::wstring& query, const std::wstring& target) {
  if (::EvtExportLog(nullptr, channel.c_str(), query.c_str(), target.c_str(), EvtExportLogChannelPath)) return 0;
  return ::GetLastError();
}

std::wstring SystemTempFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  return length && length <= MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

std::string TagWith(const char* pattern, const std::wstring& name) { return fmt::format(fmt::runtime(pattern), WideToUtf8(name)); }

struct TempLog {
  const wchar_t* file;
  const char* tag;
};
constexpr TempLog kTempLogs[] = {
    {L"uninstall.log", "[temp-uninstall]"},
    {L"launcher.log", "[temp-launcher]"},
    {L"corvane_install.log", "[temp-install]"},
    {L"CorvaneStore_dxdiag.log", "[temp-dxdiag]"},
    {L"PC_CVN_SDK.log", "[temp-PC_CVN_SDK]"},
    {L"CorvaneVfs.exe.log", "[temp-vfs]"},
    {L"context_menu_ext.dll.log", "[temp-win10menu]"},
    {L"PCcvnContextMenu.dll.log", "[temp-win11menu]"},
    {L"silent_process.log", "[temp-silent_process]"},
    {L"CEF_Corvane.log", "[temp-cef]"},
    {L"CEF_CorvaneStore.log", "[temp-cef]"},
    {L"CEF_CorvaneAiAssistant.log", "[temp-cef]"},
    {L"CorvaneAiAssistant.log", "[temp-aiassistant]"},
    {L"CorvaneAiAssistant.bak.log", "[temp-aiassistant]"},
    {L"CorvaneAiDocSeeker.log", "[temp-aiassistant]"},
    {L"CorvaneAiDocSeeker.bak.log", "[temp-aiassistant]"},
    {L"knowledgebase.log", "[temp-knowledgebase]"},
    {L"remote_opengl_server.log", "[temp-remote_opengl]"},
    {L"AppletSdkAdapter.log", "[temp-AppletSdkAdapter]"},
};

std::atomic<bool> g_collecting{false};

// Holds `folder` through a chain from the system's temporary folder down when it lies there
// (as the product's packs do), else from the folder above it. 0, or a Win32 error.
DWORD HoldPackFolder(const std::wstring& folder, base::HeldFolderChain* chain) {
  std::wstring temp = SystemTempFolder();
  while (!temp.empty() && (temp.back() == L'\\' || temp.back() == L'/')) temp.pop_back();
  std::wstring rest;
  if (!temp.empty() && folder.size() > temp.size() + 1 && (folder[temp.size()] == L'\\' || folder[temp.size()] == L'/') &&
      ::CompareStringOrdinal(folder.c_str(), static_cast<int>(temp.size()), temp.c_str(), static_cast<int>(temp.size()),
                             TRUE) == CSTR_EQUAL) {
    rest = folder.substr(temp.size() + 1);
    return chain->Open(temp, {rest}, true);
  }
  const std::wstring above = FolderOfPath(folder);
  if (above.empty()) return chain->Open(folder, {}, false);
  return chain->Open(above, {NameOfPath(folder)}, true);
}

}  // namespace

base::Seam<std::function<SourceFolders()>> g_source_folders{std::function<SourceFolders()>(ProductSourceFolders)};
base::Seam<EventLogExport> g_event_log_export{EventLogExport(ExportWithEventLog)};

SourceFolders ProductSourceFolders() {
  MultiInst& inst = MultiInst::GetInstance();
  SourceFolders folders;
  folders.data_dir = inst.GetDataPath(false);
  folders.engine_dir = inst.GetComponentDir(kCorvaneKind, false);
  folders.ainirro_dir = inst.GetComponentDir(kAiNirroKind, false);
  folders.box_version_dir = inst.GetComponentVersionDir(kBoxKind, false);
  folders.image_dir = inst.GetComponentDir(kImageKind, false);
  folders.app_dir = inst.GetAppDir();
  folders.product_temp = TempSubDirPath(kTempRoot);
  folders.system_temp = SystemTempFolder();
  folders.context_menu_dir = inst.GetAppDataSubDir(kContextMenuAppDataIndex, true);
  return folders;
}

namespace {

uint64_t SizeOf(HANDLE file) {
  LARGE_INTEGER size{};
  return ::GetFileSizeEx(file, &size) && size.QuadPart > 0 ? static_cast<uint64_t>(size.QuadPart) : 0;
}

}  // namespace

Staging::~Staging() {
  for (const auto& [name, file] : staged_) base::RemoveHeldEntry(file.get());
}

int64_t Staging::Stage(const std::wstring& name, const std::function<int64_t(HANDLE out)>& fill) {
  // Readable by others (a test, a viewer), never writable or removable while staged.
  base::ScopedHandle out = folder_.CreateNewFile(name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ);
  if (!out) return -1;
  const int64_t written = fill(out.get());
  if (written < 0) {
    base::RemoveHeldEntry(out.get());
    return -1;
  }
  staged_.emplace_back(name, std::move(out));
  return written;
}

bool Staging::Copy(const std::wstring& source, const std::wstring& name) {
  if (used_ >= budget_) return false;
  uint64_t size = 0;
  base::ScopedHandle in = OpenPlainFileNoFollow(source, &size);
  if (!in) return false;
  if (open_only_) {
    pending_.push_back(Pending{std::move(in), size, name});
    return true;
  }
  const uint64_t take = std::min(kFileTailBytes, budget_ - used_);
  const int64_t copied =
      Stage(name, [&](HANDLE out) { return CopyOpenFileTail(in.get(), size, out, take); });
  if (copied < 0) return false;
  used_ += static_cast<uint64_t>(copied);
  return true;
}

void Staging::WritePending() {
  for (Pending& pending : pending_) {
    if (used_ >= budget_) break;
    const uint64_t take = std::min(kFileTailBytes, budget_ - used_);
    const int64_t copied = Stage(pending.name, [&](HANDLE out) {
      return CopyOpenFileTail(pending.in.get(), pending.size, out, take);
    });
    if (copied > 0) used_ += static_cast<uint64_t>(copied);
  }
  pending_.clear();
}

bool Staging::AddWhole(HANDLE in, uint64_t size, const std::wstring& name) {
  if (size > budget_ - std::min(used_, budget_)) return false;
  const int64_t copied = Stage(name, [&](HANDLE out) { return CopyOpenFileTail(in, size, out, size); });
  if (copied < 0) return false;
  used_ += static_cast<uint64_t>(copied);
  return true;
}

bool Staging::Write(const std::wstring& name, const std::string& bytes) {
  if (bytes.size() > budget_ - std::min(used_, budget_)) return false;
  const int64_t written = Stage(name, [&](HANDLE out) -> int64_t {
    return WriteAllBytes(out, bytes) == 0 ? static_cast<int64_t>(bytes.size()) : -1;
  });
  if (written < 0) return false;
  used_ += static_cast<uint64_t>(written);
  return true;
}

std::vector<StagedFile> Staging::Files() const {
  std::vector<StagedFile> files;
  files.reserve(staged_.size());
  for (const auto& [name, file] : staged_) files.push_back(StagedFile{name, file.get()});
  return files;
}

// Four runs of ASCII digits parted by dots, as "1.2.30.4".
bool IsVersionFolderName(const std::string& name_utf8) {
  int parts = 0;
  size_t run = 0;
  for (const char c : name_utf8) {
    if (c >= '0' && c <= '9') {
      ++run;
    } else if (c == '.' && run > 0 && parts < 3) {
      ++parts;
      run = 0;
    } else {
      return false;
    }
  }
  return parts == 3 && run > 0;
}

bool PassesLogNameFilter(const std::string& name) {
  return EndsWith(name, ".log") || EndsWith(name, ".xlog") || StartsWith(name, "logcatd") ||
         StartsWith(name, "tombstone") || StartsWith(name, "context_menu");
}

void ExportEventLogs(const base::HeldFolderChain& scratch, Staging& staging) {
  const EventLogExport exporter = g_event_log_export.Get();
  for (const wchar_t* channel : {L"Application", L"System"}) {
    const std::wstring file = std::wstring(channel) + L".evtx";
    const std::wstring exported_name = std::wstring(kStagingFolderName) + L"-" + file;
    base::ScopedHandle exported;
    uint32_t error = 0;
    {
      base::UserRightsScope rights("diagnosis event logs");
      if (!rights.ok()) return;
      scratch.RemoveTree(exported_name);
      error = exporter(channel, kEventQuery, Join(scratch.path(), exported_name));
      if (error == 0) {
        // What the path reached is looked for in the held folder: the export counts only when
        // it is a plain file there.
        exported = scratch.OpenExistingFile(exported_name, GENERIC_READ | DELETE, FILE_SHARE_READ);
        if (!exported) error = ::GetLastError();
        if (!exported) scratch.RemoveTree(exported_name);
      }
    }
    if (error != 0) {
      std::printf("EvtExportLog failed for initial export with %lu.\n", static_cast<unsigned long>(error));
      std::fflush(stdout);
      continue;
    }
    staging.AddWhole(exported.get(), SizeOf(exported.get()), file);
    base::RemoveHeldEntry(exported.get());
  }
}

void CopyLogFileWithTag(Staging& staging, const std::string& tag, const std::wstring& path) {
  const std::wstring name = NameOfPath(path);
  if (!PassesLogNameFilter(WideToUtf8(name))) return;
  staging.Copy(path, Utf8ToWide(tag) + name);
}

void CopyLogsWithTag(const std::string& tag, const std::wstring& source, Staging& staging) {
  const DWORD attributes = PathAttributesNoFollow(source);
  if (IsPlainFile(attributes)) {
    CopyLogFileWithTag(staging, tag, source);
  } else if (IsPlainFolder(attributes)) {
    WalkTreeNoFollow(source, [&](const std::wstring& path, const std::wstring&, bool is_folder) {
      if (!is_folder) CopyLogFileWithTag(staging, tag, path);
      return true;
    });
  }
}

void CopySetupLogs(const SourceFolders& sources, Staging& staging) {
  WalkTreeNoFollow(Join(sources.data_dir, L"Component"), [&](const std::wstring& path, const std::wstring& name, bool is_folder) {
    if (is_folder) CopyLogsWithTag(TagWith("[setup-{}]", name), Join(path, L"logs"), staging);
    return true;
  });
}

namespace {
void CopyVersionFolders(const std::wstring& component_dir, const char* pattern, Staging& staging) {
  ListFolderNoFollow(component_dir, [&](const std::wstring& path, const std::wstring& name, bool is_folder) {
    if (is_folder && !IsVersionFolderName(WideToUtf8(name))) return true;
    const std::wstring logs = Join(path, L"logs");
    if (IsPlainFolder(PathAttributesNoFollow(logs))) CopyLogsWithTag(TagWith(pattern, name), logs, staging);
    return true;
  });
}
}  // namespace

void CopyVersionLogs(const std::wstring& engine_dir, Staging& staging) {
  CopyVersionFolders(engine_dir, "[corvane-{}]", staging);
}

void CopyAiNirroVersionLogs(const std::wstring& ainirro_dir, Staging& staging) {
  CopyVersionFolders(ainirro_dir, "[ainirro-{}]", staging);
}

void CopyHoxenLogs(const std::wstring& engine_dir, const std::wstring& app_dir, Staging& staging) {
  ListFolderNoFollow(engine_dir, [&](const std::wstring& path, const std::wstring& name, bool is_folder) {
    if (is_folder && !IsVersionFolderName(WideToUtf8(name))) return true;
    const std::string tag = TagWith("[hoxen-{}]", name);
    CopyLogsWithTag(tag, Join(path, L"render"), staging);
    ListFolderNoFollow(path, [&](const std::wstring& file, const std::wstring& file_name, bool file_is_folder) {
      const std::string ansi = WideToAnsi(file_name);
      if (!file_is_folder && (StartsWith(ansi, "hoxen") || StartsWith(ansi, "corvane_drv")) && EndsWith(ansi, ".log")) {
        CopyLogsWithTag(tag, file, staging);
      }
      return true;
    });
    return true;
  });
  ListFolderNoFollow(app_dir, [&](const std::wstring& file, const std::wstring& name, bool is_folder) {
    if (!is_folder && StartsWith(WideToUtf8(name), "logcatd")) CopyLogsWithTag("[hoxen_android]", file, staging);
    return true;
  });
}

void CopyTempLogs(const std::wstring& product_temp, Staging& staging) {
  for (const TempLog& row : kTempLogs) CopyLogsWithTag(row.tag, Join(product_temp, row.file), staging);
}

namespace {

// The sources are listed and opened with the user's rights, so that a link on their paths
// reaches only what the user could read anyway; the copies go into the staging folder, the
// administrators', without them. Without the rights nothing of them is collected.
template <typename Collect>
void CollectWithUserRights(Staging& staging, Collect collect) {
  {
    base::UserRightsScope rights("diagnosis collect");
    if (!rights.ok()) return;
    staging.set_open_only(true);
    collect();
    staging.set_open_only(false);
  }
  staging.WritePending();
}

// Packs what was staged into the archive made new at `archive_name` in the held pack folder,
// from the staged files' handles into the archive's: no name of either is looked up by a path.
// A failed pack, or one over its cap, is removed by its handle.
bool PackStaged(const base::HeldFolderChain& chain, const std::wstring& archive_name, const Staging& staging,
                const DiagnosisPacker& packer) {
  if (!packer) return false;
  const std::vector<StagedFile> files = staging.Files();
  // Made new where the old pack was removed: anything put at the name since fails the pack
  // instead of being written through.
  base::ScopedHandle archive;
  DWORD error = ERROR_SUCCESS;
  {
    base::UserRightsScope rights("diagnosis pack folder");
    if (!rights.ok()) return false;
    archive = chain.CreateNewFile(archive_name, GENERIC_READ | GENERIC_WRITE | DELETE, 0);
    if (!archive) error = ::GetLastError();
  }
  if (!archive) {
    std::printf("Diagnosis pack not made with %lu.\n", static_cast<unsigned long>(error));
    std::fflush(stdout);
    return false;
  }
  bool packed = packer(files, archive.get());
  if (packed && SizeOf(archive.get()) > kPackCapBytes) packed = false;
  if (!packed) base::RemoveHeldEntry(archive.get());
  return packed;
}

}  // namespace

bool CollectDiagnosis(const std::wstring& archive_path, const std::vector<std::wstring>& extra_files,
                      const DiagnosisPacker& packer) {
  if (g_collecting.exchange(true)) return false;
  struct Release {
    ~Release() { g_collecting = false; }
  } release;

  // The pack's folder lies in the user's temp: it is held from the temp folder down, each
  // level opened relative to the one above and never through a link, and everything made or
  // removed in it goes through that chain. The user's environment names that temp (it may name
  // another user's), so the chain is made and held, and an old pack or anything planted at its
  // name removed (a link as a link, never followed), with the user's rights: it reaches only
  // what the user could. Without them no pack is made.
  base::HeldFolderChain chain;
  const std::wstring archive_name = NameOfPath(archive_path);
  {
    base::UserRightsScope rights("diagnosis pack folder");
    if (!rights.ok()) return false;
    if (const DWORD error = HoldPackFolder(FolderOfPath(archive_path), &chain); error != ERROR_SUCCESS) {
      std::printf("Diagnosis folder not held with %lu.\n", static_cast<unsigned long>(error));
      std::fflush(stdout);
      return false;
    }
    chain.RemoveTree(archive_name);
  }
  // A staging folder a killed run left is the administrators' alone: removed without the
  // user's rights, inside the chain held with them.
  chain.RemoveTree(kStagingFolderName);
  // Only a folder made by this call is used: one left behind (or planted) could hold links.
  // Only administrators may put anything into it, so what is packed is what was staged; it is
  // held so that it cannot be swapped while it is filled and packed, and everything in it is
  // made, written, read and removed through that hold.
  PSECURITY_DESCRIPTOR admin_only = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(base::FolderRightsText(base::FolderRights::kAdminOnly),
                                                              SDDL_REVISION_1, &admin_only, nullptr)) {
    return false;
  }
  base::ScopedLocalMemory admin_only_held(admin_only);
  // Held with delete access, so that the folder goes by this handle at the end.
  base::ScopedHandle staging_held;
  if (base::CreateFolderAt(chain.folder(), kStagingFolderName, admin_only, &staging_held) != ERROR_SUCCESS) return false;
  base::HeldFolderChain staging_folder;
  if (staging_folder.OpenBelow(staging_held.get(), Join(chain.path(), kStagingFolderName), {}, false) != ERROR_SUCCESS) {
    base::RemoveHeldEntry(staging_held.get());
    return false;
  }

  bool packed = false;
  {
    Staging staging(std::move(staging_folder), kStagingCapBytes);
    staging.Write(kReportFileName, DiagnosisLogText());
    ExportEventLogs(chain, staging);

    // Every source is listed and opened with the user's rights: the data folder may be one any
    // user could make first (its default name in a drive's root), and the versions that name the
    // engine's folders may come from the user's registry, so a link anywhere on a source's path
    // reaches only what the user could read anyway. Without the rights no source is collected.
    const SourceFolders sources = g_source_folders.Get()();
    CollectWithUserRights(staging, [&] {
      CopySetupLogs(sources, staging);                                                      // 1
      CopyVersionLogs(sources.engine_dir, staging);                                         // 2
      CopyAiNirroVersionLogs(sources.ainirro_dir, staging);                                 // 3
      CopyHoxenLogs(sources.engine_dir, sources.app_dir, staging);                          // 4, 5
      CopyLogsWithTag("[cbox]", Join(sources.box_version_dir, L"logs"), staging);           // 6
      CopyLogsWithTag("[image]", Join(sources.image_dir, L"logs"), staging);                // 7
      CopyLogsWithTag("[hoxen]", Join(sources.app_dir, L"logs"), staging);                  // 8
      CopyTempLogs(sources.product_temp, staging);                                          // 9
      CopyLogsWithTag("[render]", Join(sources.system_temp, L"AndroidEmulator"), staging);  // 10
      CopyLogsWithTag("[qrbn]", Join(Join(sources.data_dir, L"qrbn_data"), L"log"), staging);  // 11
      CopyLogsWithTag("[cloud_sdk]", Join(sources.system_temp, L"mervo_cgsdk"), staging);      // 12
      CopyLogsWithTag("[context_menu]", sources.context_menu_dir, staging);                   // 13

      for (const std::wstring& extra : extra_files) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!IsPlainFile(PathAttributesNoFollow(extra)) ||
            !::GetFileAttributesExW(extra.c_str(), GetFileExInfoStandard, &data)) {
          continue;
        }
        const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        if (size < kExtraFileLimitBytes) staging.Copy(extra, NameOfPath(extra));
      }
    });
    packed = PackStaged(chain, archive_name, staging, packer);
  }
  // The staged files went with `staging`; the folder goes by its handle (by the held chain when
  // anything is left in it).
  if (!base::RemoveHeldEntry(staging_held.get())) {
    staging_held.reset();
    chain.RemoveTree(kStagingFolderName);
  }
  return packed;
}

}  // namespace diagnosis

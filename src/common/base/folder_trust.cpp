#include "base/folder_trust.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/admin_folder.h"
#include "base/entry_guard.h"
#include "base/held_chain.h"
#include "base/no_follow_tree.h"
#include "base/system_helpers.h"
#include "log/logger.h"

namespace base {
namespace {

// May delete, rename or re-permission the folder, or delete what others put in it.
constexpr ACCESS_MASK kChangesTheFolder = DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD;
// May change a file's content, remove it or re-permission it.
constexpr ACCESS_MASK kChangesTheFile = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER;
// Read and run: all that others may do in a folder whose contents the product uses.
constexpr ACCESS_MASK kReadAndRun = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

// What a user given Read on a level has: no traverse. The next level is opened inside the held
// one all the same: an open relative to a folder's handle asks nothing of that handle.
constexpr DWORD kJudgeAccess = FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

constexpr wchar_t kCreatorOwner[] = L"S-1-3-0";  // stands for whoever makes an entry inside
constexpr wchar_t kOwnerRights[] = L"S-1-3-4";   // the owner, who is trusted once judged

bool SameSid(const std::wstring& a, const wchar_t* b) {
  return ::CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

const char* FaultText(TrustFault fault) {
  switch (fault) {
    case TrustFault::kNone: return "trusted";
    case TrustFault::kLink: return "a link";
    case TrustFault::kNotFolder: return "not a folder";
    case TrustFault::kUnreadable: return "unreadable";
    case TrustFault::kOwner: return "owner not trusted";
    case TrustFault::kRight: return "others may change it";
    case TrustFault::kNoAccessLists: return "its volume keeps no access lists";
    case TrustFault::kNotLocal: return "not on a local volume";
    case TrustFault::kOwnersNotKept: return "its volume keeps no owners";
    case TrustFault::kRemovable: return "on a volume that can be carried away, or whose media flag cannot be read";
  }
  return "?";
}

std::wstring TokenUserOf(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  ScopedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  ScopedLocalMemory held(text);
  return text;
}

std::wstring DesktopUserSid() {
  // The shell's process runs as the user who sees the desktop; an elevation with another
  // account's password gives this process that other account.
  DWORD shell_process = 0;
  if (HWND shell = ::GetShellWindow()) ::GetWindowThreadProcessId(shell, &shell_process);
  ScopedHandle process(shell_process ? ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shell_process)
                                     : nullptr);
  return TokenUserOf(process ? process.get() : ::GetCurrentProcess());
}

// Whether the volume that holds a level keeps owners, and whether that is an answer to keep for
// the volume: only an owner read back says something of its file system.
struct OwnersAnswer {
  bool kept = true;    // no answer counts as "kept" (judged strictly)
  bool known = false;  // read back from the probe: the volume's, kept for the run
};

// Whether the volume that holds the level `held` keeps owners: a folder made inside for the
// administrators reads back as theirs. Made afresh with those rights, relative to the held level
// and removed by its own handle, so a level renamed or replaced meanwhile cannot send either
// elsewhere; read on that handle, so nobody else can change the answer.
OwnersAnswer VolumeKeepsOwners(const std::wstring& level, HANDLE held) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(FolderRightsText(FolderRights::kAdminOnly),
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
    return {};
  }
  ScopedLocalMemory descriptor_owner(descriptor);
  uint64_t random = 0;
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<unsigned char*>(&random), sizeof(random),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return {};
  }
  const std::wstring name = fmt::format(L"owner-probe.{:016x}", random);
  ScopedHandle probe;
  if (CreateFolderAt(held, name, descriptor, &probe) != ERROR_SUCCESS) return {};
  std::wstring owner;
  const std::wstring path = (level.back() == L'\\' ? level : level + L"\\") + name;
  const DWORD owner_error = g_folder_security.Get().owner(path, probe.get(), &owner);
  if (!RemoveHeldEntry(probe.get())) LOG("owner probe not removed: {}, {}", WideToUtf8(path), ::GetLastError());
  // An owner that cannot be read is taken as none kept for this level, never for the volume.
  if (owner_error != ERROR_SUCCESS) return {false, false};
  return {IsTrustedOwnerSid(owner), true};
}

void LogVerdict(const TrustVerdict& verdict, const char* outcome) {
  LOG("folder {}: {} ({})", outcome, verdict.Describe(), FaultText(verdict.fault));
}

}  // namespace

std::string TrustVerdict::Describe() const {
  std::string text = "level " + WideToUtf8(level);
  if (!owner.empty()) text += ", owner " + WideToUtf8(owner);
  if (right != 0) text += fmt::format(", right 0x{:x} of {}", right, WideToUtf8(holder));
  if (error != ERROR_SUCCESS) text += fmt::format(", error {}", error);
  if (fault == TrustFault::kNoAccessLists) text += fmt::format(", volume flags 0x{:x}", volume_flags);
  if (fault == TrustFault::kRemovable && error == ERROR_SUCCESS) {
    if (removable_media) text += ", removable media";
    if (bus_type != 0) text += fmt::format(", bus type {}", bus_type);
  }
  return text;
}

bool IsTrustedAccountSid(const std::wstring& sid) {
  return IsTrustedOwnerSid(sid);
}

namespace {

// The one rule for a folder and a file alike: a trusted owner, a list, and no entry of another
// account that gives more than `excess_of` lets through (it answers what an entry gives beyond
// what is allowed, 0 for nothing).
template <typename ExcessOf>
TrustVerdict JudgeOwnerAndEntries(const std::wstring& level, const std::wstring& owner,
                                  const std::optional<std::vector<AccessEntry>>& entries, ExcessOf excess_of) {
  TrustVerdict verdict;
  verdict.level = level;
  verdict.owner = owner;
  if (!IsTrustedAccountSid(owner)) {
    verdict.fault = TrustFault::kOwner;
    return verdict;
  }
  if (!entries) {  // no list: everyone may do anything
    verdict.fault = TrustFault::kRight;
    verdict.holder = L"S-1-1-0";
    verdict.right = GENERIC_ALL;
    return verdict;
  }
  for (const AccessEntry& entry : *entries) {
    if (IsTrustedAccountSid(entry.sid) || SameSid(entry.sid, kOwnerRights)) continue;
    if (const ACCESS_MASK excess = excess_of(entry); excess != 0) {
      verdict.fault = TrustFault::kRight;
      verdict.holder = entry.sid;
      verdict.right = excess;
      return verdict;
    }
  }
  return verdict;
}

}  // namespace

TrustVerdict JudgeLevelFacts(const std::wstring& level, const std::wstring& owner,
                             const std::optional<std::vector<AccessEntry>>& entries, FolderUse use, bool root) {
  const ACCESS_MASK forbidden_path = root ? (kChangesTheFolder & ~DELETE) : kChangesTheFolder;
  return JudgeOwnerAndEntries(level, owner, entries, [&](const AccessEntry& entry) -> ACCESS_MASK {
    // Given to whoever makes an entry inside: that entry is judged itself where it is used.
    if (SameSid(entry.sid, kCreatorOwner)) return 0;
    // What is given to the entries made inside counts too: the product's files would carry it.
    if (use == FolderUse::kContents) return entry.mask & ~kReadAndRun;
    return entry.inherit_only ? 0 : entry.mask & forbidden_path;
  });
}

TrustVerdict JudgeFileFacts(const std::wstring& path, const std::wstring& owner,
                            const std::optional<std::vector<AccessEntry>>& entries) {
  return JudgeOwnerAndEntries(path, owner, entries, [](const AccessEntry& entry) -> ACCESS_MASK {
    // An inherit-only entry gives a file nothing.
    return entry.inherit_only ? 0 : entry.mask & kChangesTheFile;
  });
}

std::vector<std::wstring> FolderLevels(const std::wstring& folder) {
  std::wstring path = folder;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  while (path.size() > 3 && path.back() == L'\\') path.pop_back();
  std::vector<std::wstring> levels;
  size_t rest = 0;
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') {
    levels.push_back(path.substr(0, 3));
    rest = 3;
  } else if (path.rfind(L"\\\\", 0) == 0) {
    const size_t server_end = path.find(L'\\', 2);
    if (server_end == std::wstring::npos || server_end == 2) return {};
    const size_t share_end = path.find(L'\\', server_end + 1);
    if (share_end == server_end + 1) return {};
    if (share_end == std::wstring::npos) return {path + L"\\"};
    levels.push_back(path.substr(0, share_end + 1));
    rest = share_end + 1;
  } else {
    return {};
  }
  // Each level is its parent and one name: doubled separators are dropped.
  while (rest < path.size()) {
    size_t end = path.find(L'\\', rest);
    if (end == std::wstring::npos) end = path.size();
    if (end > rest) {
      const std::wstring parent = levels.back();
      levels.push_back((parent.back() == L'\\' ? parent : parent + L"\\") + path.substr(rest, end - rest));
    }
    rest = end + 1;
  }
  return levels;
}

TrustVerdict JudgeLocalPath(const std::wstring& folder) {
  TrustVerdict verdict;
  verdict.level = folder;
  const FolderSecurityOps ops = g_folder_security.Get();
  if (!ops.elevated()) return verdict;
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  const bool drive = folder.size() >= 3 && ((folder[0] >= L'A' && folder[0] <= L'Z') || (folder[0] >= L'a' && folder[0] <= L'z')) &&
                     folder[1] == L':' && separator(folder[2]);
  // Anything else (a share, "\\?\UNC\", "\\.\" and "\\?\" device paths) is refused by its
  // shape: asking its server anything, even for a folder then refused, hands it the
  // administrator's logon.
  if (!drive) {
    verdict.fault = TrustFault::kNotLocal;
    return verdict;
  }
  if (ops.remote_drive(std::wstring{folder[0], L':', L'\\'})) {
    verdict.level = folder.substr(0, 3);
    verdict.fault = TrustFault::kNotLocal;
  }
  return verdict;
}

namespace {

// What a path's text alone refuses, before any level of it is opened: one with no levels, or
// (elevated) one not on a local volume. The refusal is logged.
TrustVerdict JudgePathText(const std::wstring& folder) {
  TrustVerdict verdict;
  verdict.level = folder;
  if (FolderLevels(folder).empty()) {
    verdict.fault = TrustFault::kUnreadable;
    verdict.error = ERROR_BAD_PATHNAME;
  } else {
    verdict = JudgeLocalPath(folder);
  }
  if (!verdict.ok()) LogVerdict(verdict, "refused");
  return verdict;
}

}  // namespace

// What the elevated rule asks about the volume behind a held level, read in the order the rule
// judges and no further than the first answer that settles it.
struct VolumeFacts {
  DWORD flags_error = ERROR_SUCCESS;
  DWORD flags = 0;
  DWORD remote_error = ERROR_SUCCESS;
  bool remote = true;
  bool windows = false;
  DWORD media_error = ERROR_SUCCESS;
  bool removable_media = true;
  DWORD bus_error = ERROR_SUCCESS;
  StorageAnswer storage;
  DWORD disks_error = ERROR_SUCCESS;
  std::vector<DiskAnswer> disks;
  // The disks were asked and not every one answered (the list failed, was empty or a disk
  // could not say): the volume was taken or refused without all of them.
  bool disks_unanswered = false;

  // A read that failed may succeed at the next level: such facts are not kept for the run. So
  // is a volume taken without its disks' answers: a disk that could not say at that moment (its
  // device gone while asked) may be back under the same key, on a bus that refuses it.
  bool Failed() const {
    return flags_error != ERROR_SUCCESS || remote_error != ERROR_SUCCESS || media_error != ERROR_SUCCESS ||
           disks_unanswered;
  }
};

// Each volume's facts, and whether it keeps owners, kept for the run by the volume's key (serial
// and device). Answers are only added, the first for a key kept; a bounded count of volumes (a
// machine has few; past the bound, a volume's answers are read every time).
class VolumeFactsCache {
 public:
  std::optional<VolumeFacts> Facts(const VolumeKey& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* entry = Find(key);
    return entry ? entry->facts : std::nullopt;
  }
  void AddFacts(const VolumeKey& key, const VolumeFacts& facts) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* entry = FindOrAdd(key); entry && !entry->facts) entry->facts = facts;
  }
  std::optional<bool> OwnersKept(const VolumeKey& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* entry = Find(key);
    return entry ? entry->owners_kept : std::nullopt;
  }
  void AddOwnersKept(const VolumeKey& key, bool kept) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* entry = FindOrAdd(key); entry && !entry->owners_kept) entry->owners_kept = kept;
  }

 private:
  struct Entry {
    VolumeKey key;
    std::optional<VolumeFacts> facts;
    std::optional<bool> owners_kept;
  };
  static constexpr size_t kMaxVolumes = 64;
  static bool Same(const VolumeKey& a, const VolumeKey& b) {
    return a.serial == b.serial && ::CompareStringOrdinal(a.device.c_str(), static_cast<int>(a.device.size()),
                                                          b.device.c_str(), static_cast<int>(b.device.size()),
                                                          TRUE) == CSTR_EQUAL;
  }
  const Entry* Find(const VolumeKey& key) const {
    for (const Entry& entry : entries_) {
      if (Same(entry.key, key)) return &entry;
    }
    return nullptr;
  }
  Entry* FindOrAdd(const VolumeKey& key) {
    for (Entry& entry : entries_) {
      if (Same(entry.key, key)) return &entry;
    }
    if (entries_.size() >= kMaxVolumes) return nullptr;
    entries_.push_back(Entry{key, std::nullopt, std::nullopt});
    return &entries_.back();
  }
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

std::shared_ptr<VolumeFactsCache> NewVolumeFactsCache() { return std::make_shared<VolumeFactsCache>(); }

namespace {

// Names a bus: the device under the volume answered, with a bus other than "unknown".
bool NamesBus(DWORD error, const StorageAnswer& answer) {
  return error == ERROR_SUCCESS && answer.bus_type != BusTypeUnknown;
}

// Media that can be taken out (a card), or a disk on a bus made for disks that are carried away.
bool CarriedAway(const StorageAnswer& answer) { return answer.removable_media || IsRemovableBus(answer.bus_type); }

std::string DiskAnswersText(const std::vector<DiskAnswer>& disks) {
  std::string text;
  for (const DiskAnswer& disk : disks) {
    if (!text.empty()) text += ", ";
    text += disk.error != ERROR_SUCCESS
                ? fmt::format("disk {} error {}", disk.disk, disk.error)
                : fmt::format("disk {} bus {}{}", disk.disk, disk.answer.bus_type,
                              disk.answer.removable_media ? " removable media" : "");
  }
  return text.empty() ? "no disks" : text;
}

VolumeFacts ReadVolumeFacts(const FolderSecurityOps& ops, const std::wstring& level, HANDLE held) {
  VolumeFacts facts;
  facts.flags_error = ops.volume_flags(level, held, &facts.flags);
  if (facts.flags_error != ERROR_SUCCESS || (facts.flags & FILE_PERSISTENT_ACLS) == 0) return facts;
  facts.remote_error = ops.remote_volume(level, held, &facts.remote);
  if (facts.remote_error != ERROR_SUCCESS || facts.remote) return facts;
  if (const DWORD error = ops.windows_volume(level, held, &facts.windows); error != ERROR_SUCCESS) {
    facts.windows = false;
    LOG("volume of {}: whether it holds the Windows directory is not known ({}), judged as any other",
        WideToUtf8(level), error);
  }
  if (facts.windows) return facts;
  facts.media_error = ops.removable_media(level, held, &facts.removable_media);
  if (facts.media_error != ERROR_SUCCESS || facts.removable_media) return facts;
  facts.bus_error = ops.volume_bus(level, held, &facts.storage);
  if (NamesBus(facts.bus_error, facts.storage)) return facts;
  // A volume over several disks (spanned, striped, mirrored) names no bus: its disks do.
  facts.disks_error = ops.volume_disks(level, held, &facts.disks);
  const bool any_answer =
      facts.disks_error == ERROR_SUCCESS &&
      std::any_of(facts.disks.begin(), facts.disks.end(), [](const DiskAnswer& d) { return d.error == ERROR_SUCCESS; });
  facts.disks_unanswered =
      !any_answer ||
      std::any_of(facts.disks.begin(), facts.disks.end(), [](const DiskAnswer& d) { return d.error != ERROR_SUCCESS; });
  if (!any_answer) {
    LOG("volume of {} names no bus (error {}, bus {}) and none of its disks can say ({}): taken as fixed, as its "
        "media flag says",
        WideToUtf8(level), facts.bus_error, facts.storage.bus_type,
        facts.disks_error != ERROR_SUCCESS ? fmt::format("error {}", facts.disks_error) : DiskAnswersText(facts.disks));
  } else {
    LOG("volume of {} names no bus, judged by its disks: {}", WideToUtf8(level), DiskAnswersText(facts.disks));
  }
  return facts;
}

// The volume key of one walk from a drive's root down, where every level below the root is
// opened inside the held level above it and a link is refused before its volume is asked: all
// its levels lie on the root's volume, whose key is read once for the walk (under Wine reading
// a key costs two round trips, one of them to the mount manager).
struct ChainVolumeKey {
  std::optional<VolumeKey> key;
};

// The volume of a held level, as the run's answers are kept by: its key, read at most once for the
// level (or once for its walk) and only where answers are kept (none when it cannot be read:
// every answer is then asked for this level alone).
class LevelVolume {
 public:
  LevelVolume(const FolderSecurityOps& ops, const std::wstring& level, HANDLE held, ChainVolumeKey* chain)
      : ops_(ops), level_(level), held_(held), chain_(chain) {}
  const VolumeKey* Key() {
    if (!ops_.volume_cache || !ops_.volume_key) return nullptr;
    if (chain_ && chain_->key) return &*chain_->key;
    if (!read_) {
      read_ = true;
      keyed_ = ops_.volume_key(level_, held_, &key_) == ERROR_SUCCESS;
      if (keyed_ && chain_) chain_->key = key_;
    }
    return keyed_ ? &key_ : nullptr;
  }

 private:
  const FolderSecurityOps& ops_;
  const std::wstring& level_;
  HANDLE held_;
  ChainVolumeKey* chain_;
  bool read_ = false;
  bool keyed_ = false;
  VolumeKey key_;
};

// The volume's facts for the run: read once per volume, then kept (unless a read failed).
VolumeFacts VolumeFactsOf(const FolderSecurityOps& ops, const std::wstring& level, HANDLE held, LevelVolume& volume) {
  const VolumeKey* key = volume.Key();
  if (key) {
    if (std::optional<VolumeFacts> known = ops.volume_cache->Facts(*key)) return *std::move(known);
  }
  VolumeFacts facts = ReadVolumeFacts(ops, level, held);
  if (key && !facts.Failed()) ops.volume_cache->AddFacts(*key, facts);
  return facts;
}

// Whether the level's volume keeps owners, for the run: learned once per volume by a probe made
// in a level of it (a property of its file system, not of the folder), then kept by the volume's
// key, so a level of another volume never takes it. An answer not read back is not kept.
bool OwnersKeptOf(const FolderSecurityOps& ops, const std::wstring& level, HANDLE held, LevelVolume& volume) {
  const VolumeKey* key = volume.Key();
  if (key) {
    if (std::optional<bool> known = ops.volume_cache->OwnersKept(*key)) return *known;
  }
  const OwnersAnswer answer = VolumeKeepsOwners(level, held);
  if (key && answer.known) ops.volume_cache->AddOwnersKept(*key, answer.kept);
  return answer.kept;
}

TrustVerdict JudgeVolumeFacts(const std::wstring& level, const VolumeFacts& facts) {
  TrustVerdict verdict;
  verdict.level = level;
  // A volume without access lists (FAT, exFAT) lets every user replace every file on it, so
  // nothing there may be run, loaded or named in a command every account runs. Wine's volumes
  // claim access lists and keep no owners: those are judged by the caller and used as found.
  if (facts.flags_error != ERROR_SUCCESS) {
    verdict.fault = TrustFault::kUnreadable;
    verdict.error = facts.flags_error;
    return verdict;
  }
  if ((facts.flags & FILE_PERSISTENT_ACLS) == 0) {
    verdict.fault = TrustFault::kNoAccessLists;
    verdict.volume_flags = facts.flags;
    return verdict;
  }
  // The drive's letter may lead to a share all the same (a mapping, a link in the device
  // names): the volume behind the held handle says so.
  if (facts.remote_error != ERROR_SUCCESS) {
    verdict.fault = TrustFault::kUnreadable;
    verdict.error = facts.remote_error;
    return verdict;
  }
  if (facts.remote) {
    verdict.fault = TrustFault::kNotLocal;
    return verdict;
  }
  // Whoever holds the disk the machine runs Windows from owns the machine anyway (a USB boot):
  // its volume is not refused for what could carry it away.
  if (facts.windows) return verdict;
  // A volume that can be carried away can be changed where someone else is the administrator:
  // an access list written there (the Administrators' SID is the same on every machine) says
  // nothing about who changed what lies on it. Refused by what can be carried away, never by a
  // bus alone: an eMMC system disk answers the SD or MMC bus with fixed media. A media flag that
  // cannot be read is refused too. Wine's drives answer: no removable media, bus 1 (SCSI).
  if (facts.media_error != ERROR_SUCCESS) {
    verdict.fault = TrustFault::kRemovable;
    verdict.error = facts.media_error;
    return verdict;
  }
  if (facts.removable_media) {
    verdict.fault = TrustFault::kRemovable;
    verdict.removable_media = true;
    return verdict;
  }
  if (NamesBus(facts.bus_error, facts.storage)) {
    if (CarriedAway(facts.storage)) {
      verdict.fault = TrustFault::kRemovable;
      verdict.bus_type = facts.storage.bus_type;
      verdict.removable_media = facts.storage.removable_media;
    }
    return verdict;
  }
  // No bus named: refused when one of the disks under it can be carried away; when none can
  // say, taken (logged as the facts were read): the media flag has said fixed.
  for (const DiskAnswer& disk : facts.disks) {
    if (disk.error == ERROR_SUCCESS && CarriedAway(disk.answer)) {
      verdict.fault = TrustFault::kRemovable;
      verdict.bus_type = disk.answer.bus_type;
      verdict.removable_media = disk.answer.removable_media;
      return verdict;
    }
  }
  return verdict;
}

}  // namespace

namespace {

TrustVerdict JudgeLevel(const std::wstring& level, HANDLE held, DWORD attributes, FolderUse use, bool root,
                        ChainVolumeKey* chain) {
  TrustVerdict verdict;
  verdict.level = level;
  // By the name's attributes and again by the opened handle's own facts.
  if (IsLink(attributes) || IsLinkOrUnknown(held)) {
    verdict.fault = TrustFault::kLink;
    return verdict;
  }
  if (!IsPlainFolder(attributes) || !IsFolderEntry(held)) {
    verdict.fault = TrustFault::kNotFolder;
    return verdict;
  }
  const FolderSecurityOps ops = g_folder_security.Get();
  LevelVolume volume(ops, level, held, chain);
  if (ops.elevated()) {
    if (TrustVerdict refused = JudgeVolumeFacts(level, VolumeFactsOf(ops, level, held, volume)); !refused.ok()) {
      return refused;
    }
  }
  std::wstring owner;
  const DWORD owner_error = ops.owner(level, held, &owner);
  if (owner_error != ERROR_SUCCESS || !IsTrustedAccountSid(owner)) {
    if (!OwnersKeptOf(ops, level, held, volume)) {
      // Nothing to judge: the volume keeps neither owners nor (as read back) lists. Under Wine
      // every volume is so, and nobody but this process's own user is there to change it; on
      // Windows it is a file system a user may control, so elevated it is refused.
      verdict.owners_kept = false;
      if (ops.elevated() && !ops.under_wine()) verdict.fault = TrustFault::kOwnersNotKept;
      return verdict;
    }
    if (owner_error != ERROR_SUCCESS) {
      verdict.fault = TrustFault::kUnreadable;
      verdict.error = owner_error;
      return verdict;
    }
  }
  std::optional<std::vector<AccessEntry>> entries;
  if (IsTrustedAccountSid(owner)) {
    if (const DWORD error = ops.entries(level, held, &entries); error != ERROR_SUCCESS) {
      verdict.owner = owner;
      verdict.fault = TrustFault::kUnreadable;
      verdict.error = error;
      return verdict;
    }
  }
  return JudgeLevelFacts(level, owner, entries, use, root);
}

}  // namespace

TrustVerdict JudgeOpenLevel(const std::wstring& level, HANDLE held, DWORD attributes, FolderUse use, bool root) {
  return JudgeLevel(level, held, attributes, use, root, nullptr);
}

namespace {

// `path` as the system's path rules read it ("." and ".." taken out, the trailing dots and
// spaces of the last name and a single trailing dot of any other dropped): the levels a later
// open of the same path reaches.
DWORD SystemFullPath(const std::wstring& path, std::wstring* full) {
  for (DWORD size = MAX_PATH;;) {
    std::wstring text(size, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), size, text.data(), nullptr);
    if (length == 0) return ::GetLastError();
    if (length < size) {
      text.resize(length);
      *full = std::move(text);
      return ERROR_SUCCESS;
    }
    if (size != MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    size = length;
  }
}

// The levels a walk of `folder` takes: those of the path as the system reads it, which must be
// the same whether the folder is opened itself or a name inside it is (callers open what lies in
// the folder by its path and a name), and whether a level is opened by its own path or by its
// name inside the level above (a walk opens names, a product folder's levels are made and opened
// by their paths). A last name the system reads otherwise with a name after it (the trailing
// spaces and dots it drops only from a last name, a device's name such as "NUL"), or a level above
// that reads otherwise alone (a middle name with trailing spaces or dots, a device's name) would
// have one folder judged and another made or used: ERROR_BAD_PATHNAME.
DWORD WalkLevels(const std::wstring& folder, std::vector<std::wstring>* levels) {
  if (FolderLevels(folder).empty()) return ERROR_BAD_PATHNAME;
  std::wstring alone, with_name;
  if (const DWORD error = SystemFullPath(folder, &alone); error != ERROR_SUCCESS) return error;
  const bool separated = folder.back() == L'\\' || folder.back() == L'/';
  if (const DWORD error = SystemFullPath(folder + (separated ? L"x" : L"\\x"), &with_name); error != ERROR_SUCCESS) {
    return error;
  }
  std::vector<std::wstring> parent = FolderLevels(with_name);
  if (parent.size() < 2 || parent.back().size() < 2 || parent.back().compare(parent.back().size() - 2, 2, L"\\x") != 0) {
    return ERROR_BAD_PATHNAME;
  }
  parent.pop_back();
  if (FolderLevels(alone) != parent) return ERROR_BAD_PATHNAME;
  // Every level below the root must read as itself when it is the whole path.
  for (size_t i = 1; i < parent.size(); ++i) {
    std::wstring level;
    if (const DWORD error = SystemFullPath(parent[i], &level); error != ERROR_SUCCESS) return error;
    if (level != parent[i]) return ERROR_BAD_PATHNAME;
  }
  *levels = std::move(parent);
  return ERROR_SUCCESS;
}

// The levels of `folder` (ReadFolderLevels), or the refusal of a path that has none, logged.
TrustVerdict ReadLevelsOrRefuse(const std::wstring& folder, std::vector<std::wstring>* levels) {
  TrustVerdict verdict;
  verdict.level = folder;
  if (const DWORD error = WalkLevels(folder, levels); error != ERROR_SUCCESS) {
    verdict.fault = TrustFault::kUnreadable;
    verdict.error = error;
    LogVerdict(verdict, "refused");
  }
  return verdict;
}

}  // namespace

DWORD ReadFolderLevels(const std::wstring& folder, std::vector<std::wstring>* levels) {
  levels->clear();
  return WalkLevels(folder, levels);
}

std::vector<std::wstring> ChainLevels(const std::wstring& folder) {
  std::vector<std::wstring> levels;
  WalkLevels(folder, &levels);
  return levels;
}

bool WalkHeldTheFolder(const std::vector<ScopedHandle>& held, const std::wstring& folder) {
  const size_t levels = ChainLevels(folder).size();
  return levels > 0 && held.size() == levels;
}

TrustVerdict JudgeFolderChain(const std::wstring& folder, FolderUse last_use, const TrustTolerance& tolerate,
                              std::vector<ScopedHandle>* held) {
  if (TrustVerdict refused = JudgePathText(folder); !refused.ok()) return refused;
  // Each level below the root is opened by its one name inside the level above: the names are
  // those an open of the whole path would reach.
  std::vector<std::wstring> levels;
  if (TrustVerdict refused = ReadLevelsOrRefuse(folder, &levels); !refused.ok()) return refused;
  TrustVerdict result;
  result.level = folder;
  std::vector<ScopedHandle> handles;
  ChainVolumeKey volume;
  for (size_t i = 0; i < levels.size(); ++i) {
    const bool last = i + 1 == levels.size();
    DWORD attributes = 0;
    // The folder itself is held without delete sharing (it cannot be renamed while used); a
    // level above that others cannot rename once judged is held with it, so nothing the
    // system or another program keeps open there makes the open fail. Below the root each
    // level is opened inside the one held above it: what is judged is what lies there.
    const DWORD share =
        last ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    DWORD error = ERROR_SUCCESS;
    ScopedHandle handle;
    if (i == 0) {
      handle = OpenNoFollow(levels[i], kJudgeAccess, share, &attributes);
      if (!handle) error = ::GetLastError();
    } else {
      const std::wstring name = levels[i].substr(levels[i].find_last_of(L'\\') + 1);
      handle = OpenNoFollowIn(handles.back().get(), name, levels[i], kJudgeAccess, share, &attributes, &error);
    }
    if (!handle) {
      // Nothing below exists (a drive letter without a volume has no root either).
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_DRIVE) break;
      TrustVerdict verdict;
      verdict.level = levels[i];
      verdict.fault = TrustFault::kUnreadable;
      verdict.error = error;
      LogVerdict(verdict, "refused");
      return verdict;
    }
    TrustVerdict verdict =
        JudgeLevel(levels[i], handle.get(), attributes, last ? last_use : FolderUse::kPath, i == 0, &volume);
    if (!verdict.owners_kept) result.owners_kept = false;
    if (!verdict.ok()) {
      if (!tolerate || !tolerate(verdict)) {
        LogVerdict(verdict, "refused");
        return verdict;
      }
      LogVerdict(verdict, "accepted as chosen");
    }
    handles.push_back(std::move(handle));
  }
  if (!result.owners_kept) LOG("folder judged on a volume that keeps no owners: {}", WideToUtf8(folder));
  if (held) *held = std::move(handles);
  return result;
}

bool IsChosenFolderTolerated(const TrustVerdict& verdict, const std::wstring& desktop_user,
                             const std::wstring& own_user) {
  // A named folder's files are read only after their check on held handles: a volume without
  // access lists or owners, or a removable one, is the user's choice there as much as a level
  // others may change.
  if (verdict.fault == TrustFault::kRight || verdict.fault == TrustFault::kNoAccessLists ||
      verdict.fault == TrustFault::kOwnersNotKept || verdict.fault == TrustFault::kRemovable) {
    return true;
  }
  // The desktop's user is the user's own choice only when it is the account this process runs
  // as: a standard user at the desktop, for whom an administrator typed a password, would own
  // the folder its elevated installer later runs programs from.
  return verdict.fault == TrustFault::kOwner && !desktop_user.empty() && SameSid(desktop_user, own_user.c_str()) &&
         SameSid(verdict.owner, desktop_user.c_str());
}

bool IsChoiceOthersMayChange(const TrustVerdict& verdict) {
  if (verdict.ok()) return false;
  const FolderSecurityOps ops = g_folder_security.Get();
  return IsChosenFolderTolerated(verdict, ops.desktop_user(), ops.own_user());
}

TrustVerdict JudgeNamedFolder(const std::wstring& folder) {
  const FolderSecurityOps ops = g_folder_security.Get();
  const std::wstring desktop_user = ops.desktop_user();
  const std::wstring own_user = ops.own_user();
  const TrustVerdict verdict = JudgeFolderChain(folder, FolderUse::kContents, [&](const TrustVerdict& v) {
    return IsChosenFolderTolerated(v, desktop_user, own_user);
  });
  if (verdict.ok() && !verdict.owners_kept) {
    LOG("chosen folder on a volume that keeps no security, used as chosen: {}", WideToUtf8(folder));
  }
  return verdict;
}

TrustVerdict JudgeChosenFolder(const std::wstring& folder) {
  if (!g_folder_security.Get().elevated()) return JudgeNamedFolder(folder);
  // The rule the repair and the uninstaller apply to this folder later (nothing tolerated): a
  // level others may change would let them swap the programs every account's commands name.
  return JudgeFolderChain(folder, FolderUse::kContents);
}

namespace {

TrustVerdict HoldJudgedFolder(const std::wstring& folder, const TrustTolerance& tolerate, HeldFolderChain* chain) {
  chain->Release();
  if (TrustVerdict refused = JudgePathText(folder); !refused.ok()) return refused;
  // The levels judged, made and held are those JudgeFolderChain walks and a later open of the
  // folder's path reaches: "C:\inst." is made as "C:\inst", never as a folder named "inst."
  // that the path itself cannot reach; a name the system reads otherwise is refused before
  // anything is made.
  std::vector<std::wstring> levels;
  if (TrustVerdict refused = ReadLevelsOrRefuse(folder, &levels); !refused.ok()) return refused;
  TrustVerdict result;
  result.level = folder;
  // What is made is made as the program folders are: a drive root's rights would let every user
  // change it.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(FolderRightsText(FolderRights::kProgramFiles),
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
    result.fault = TrustFault::kUnreadable;
    result.error = ::GetLastError();
    return result;
  }
  ScopedLocalMemory descriptor_owner(descriptor);
  TrustVerdict refused;
  // Each level below the root is opened inside the held level above it.
  ChainVolumeKey volume;
  const DWORD error = chain->OpenFromRoot(levels, descriptor, [&](const HeldFolderChain::FoundLevel& level) -> DWORD {
    TrustVerdict verdict = JudgeLevel(level.path, level.handle, level.attributes,
                                      level.last ? FolderUse::kContents : FolderUse::kPath, level.root, &volume);
    if (!verdict.owners_kept) result.owners_kept = false;
    if (verdict.ok()) return ERROR_SUCCESS;
    if (tolerate && tolerate(verdict)) {
      LogVerdict(verdict, "accepted as chosen");
      return ERROR_SUCCESS;
    }
    refused = std::move(verdict);
    return TrustErrorCode(refused);
  });
  if (error == ERROR_SUCCESS) {
    if (!result.owners_kept) LOG("folder judged on a volume that keeps no owners: {}", WideToUtf8(folder));
    return result;
  }
  chain->Release();
  if (refused.ok()) {
    // Not the rule's refusal: the chain met a link or a file at a level's name (not opened as a
    // folder), or could not open or make a level.
    refused.level = folder;
    refused.fault = error == ERROR_CANT_ACCESS_FILE ? TrustFault::kLink
                    : error == ERROR_DIRECTORY      ? TrustFault::kNotFolder
                                                    : TrustFault::kUnreadable;
    refused.error = refused.fault == TrustFault::kUnreadable ? error : ERROR_SUCCESS;
  }
  LogVerdict(refused, "refused");
  return refused;
}

}  // namespace

TrustVerdict HoldNamedFolder(const std::wstring& folder, HeldFolderChain* chain) {
  const FolderSecurityOps ops = g_folder_security.Get();
  const std::wstring desktop_user = ops.desktop_user();
  const std::wstring own_user = ops.own_user();
  return HoldJudgedFolder(
      folder, [&](const TrustVerdict& v) { return IsChosenFolderTolerated(v, desktop_user, own_user); }, chain);
}

TrustVerdict HoldChosenFolder(const std::wstring& folder, HeldFolderChain* chain) {
  if (!g_folder_security.Get().elevated()) return HoldNamedFolder(folder, chain);
  return HoldJudgedFolder(folder, {}, chain);
}

DWORD TrustErrorCode(const TrustVerdict& verdict) {
  switch (verdict.fault) {
    case TrustFault::kNone: return ERROR_SUCCESS;
    case TrustFault::kLink:
    case TrustFault::kNotFolder: return ERROR_CANT_ACCESS_FILE;
    case TrustFault::kOwner:
    case TrustFault::kOwnersNotKept: return ERROR_INVALID_OWNER;
    case TrustFault::kNotLocal: return ERROR_NETWORK_ACCESS_DENIED;
    case TrustFault::kRemovable: return ERROR_MEDIA_INCOMPATIBLE;
    case TrustFault::kRight:
    case TrustFault::kNoAccessLists: return ERROR_INVALID_ACL;
    case TrustFault::kUnreadable: return verdict.error != ERROR_SUCCESS ? verdict.error : ERROR_ACCESS_DENIED;
  }
  return ERROR_ACCESS_DENIED;
}

DWORD OpenFileToUse(const std::wstring& path, DWORD access, DWORD share, ScopedHandle* file) {
  ScopedHandle handle = OpenEntryNoFollow(path, access, share, OPEN_EXISTING);
  if (!handle) return ::GetLastError();
  if (IsLinkOrUnknown(handle.get()) || IsFolderEntry(handle.get())) return ERROR_CANT_ACCESS_FILE;
  *file = std::move(handle);
  return ERROR_SUCCESS;
}

namespace {

// The held entry's owner and list, then `judge` on them.
template <typename Judge>
TrustVerdict JudgeHeld(const std::wstring& path, HANDLE held, Judge judge) {
  TrustVerdict verdict;
  verdict.level = path;
  const std::optional<std::wstring> owner = g_entry_owner.Get()(held);
  if (!owner) {
    verdict.fault = TrustFault::kUnreadable;
    verdict.error = ::GetLastError();
    return verdict;
  }
  std::optional<std::vector<AccessEntry>> entries;
  if (const DWORD error = g_folder_security.Get().entries(path, held, &entries); error != ERROR_SUCCESS) {
    verdict.owner = *owner;
    verdict.fault = TrustFault::kUnreadable;
    verdict.error = error;
    return verdict;
  }
  return judge(*owner, entries);
}

}  // namespace

TrustVerdict JudgeHeldFile(const std::wstring& path, HANDLE file) {
  return JudgeHeld(path, file, [&](const std::wstring& owner, const std::optional<std::vector<AccessEntry>>& entries) {
    return JudgeFileFacts(path, owner, entries);
  });
}

TrustVerdict JudgeHeldFolder(const std::wstring& path, HANDLE folder, FolderUse use) {
  return JudgeHeld(path, folder, [&](const std::wstring& owner, const std::optional<std::vector<AccessEntry>>& entries) {
    return JudgeLevelFacts(path, owner, entries, use, false);
  });
}

FolderEntriesReader SystemFolderEntries() {
  return [](const std::wstring&, HANDLE folder, std::optional<std::vector<AccessEntry>>* entries) -> DWORD {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    const DWORD error = ::GetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                          nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return error;
    ScopedLocalMemory held(descriptor);
    entries->reset();
    if (!dacl) return ERROR_SUCCESS;  // no list at all
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    std::vector<AccessEntry> list;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACE_HEADER* header = nullptr;
      if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) return ::GetLastError();
      if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE) continue;
      AccessEntry entry;
      entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        entry.mask = ace->Mask;
        ::MapGenericMask(&entry.mask, &mapping);
        wchar_t* text = nullptr;
        if (!::ConvertSidToStringSidW(&ace->SidStart, &text)) return ::GetLastError();
        ScopedLocalMemory text_owner(text);
        entry.sid = text;
      } else {
        // An allowing kind not read here: counted as giving everything to someone unknown.
        entry.sid = L"(unknown entry)";
        entry.mask = FILE_ALL_ACCESS;
      }
      list.push_back(std::move(entry));
    }
    *entries = std::move(list);
    return ERROR_SUCCESS;
  };
}

VolumeFlagsReader SystemVolumeFlags() {
  return [](const std::wstring&, HANDLE folder, DWORD* flags) -> DWORD {
    DWORD read = 0;
    if (!::GetVolumeInformationByHandleW(folder, nullptr, 0, nullptr, nullptr, &read, nullptr, 0)) {
      return ::GetLastError();
    }
    *flags = read;
    return ERROR_SUCCESS;
  };
}

namespace {

// FileFsDeviceInformation of the volume that holds `held`: its device type and characteristics.
DWORD QueryVolumeDevice(HANDLE held, ULONG* device_type, ULONG* characteristics) {
  struct {
    ULONG device_type;
    ULONG characteristics;
  } device{};
  IO_STATUS_BLOCK io{};
  constexpr int kFileFsDeviceInformation = 4;
  const NTSTATUS status = ::NtQueryVolumeInformationFile(held, &io, &device, sizeof(device),
                                                         static_cast<FS_INFORMATION_CLASS>(kFileFsDeviceInformation));
  if (!NT_SUCCESS(status)) return ::RtlNtStatusToDosError(status);
  *device_type = device.device_type;
  *characteristics = device.characteristics;
  return ERROR_SUCCESS;
}

}  // namespace

RemoteVolumeReader SystemRemoteVolume() {
  return [](const std::wstring&, HANDLE folder, bool* remote) -> DWORD {
    constexpr ULONG kRemoteDevice = 0x10;       // FILE_REMOTE_DEVICE
    constexpr ULONG kNetworkFileSystem = 0x14;  // FILE_DEVICE_NETWORK_FILE_SYSTEM
    ULONG type = 0, characteristics = 0;
    if (const DWORD error = QueryVolumeDevice(folder, &type, &characteristics); error != ERROR_SUCCESS) return error;
    *remote = (characteristics & kRemoteDevice) != 0 || type == kNetworkFileSystem;
    return ERROR_SUCCESS;
  };
}

RemovableMediaReader SystemRemovableMedia() {
  return [](const std::wstring&, HANDLE folder, bool* removable) -> DWORD {
    constexpr ULONG kRemovableMedia = 0x1;  // FILE_REMOVABLE_MEDIA
    ULONG type = 0, characteristics = 0;
    if (const DWORD error = QueryVolumeDevice(folder, &type, &characteristics); error != ERROR_SUCCESS) return error;
    *removable = (characteristics & kRemovableMedia) != 0;
    return ERROR_SUCCESS;
  };
}

namespace {

// The device of the volume that holds `held` ("\\Device\\HarddiskVolume3"): the first two parts of
// the handle's name in the object namespace, which no user can add to (a drive letter could be
// one of the caller's device map).
DWORD VolumeDeviceOf(HANDLE held, std::wstring* device) {
  std::wstring name(MAX_PATH, L'\0');
  for (int tries = 0;; ++tries) {
    const DWORD length = ::GetFinalPathNameByHandleW(held, name.data(), static_cast<DWORD>(name.size()),
                                                     FILE_NAME_OPENED | VOLUME_NAME_NT);
    if (length == 0) return ::GetLastError();
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    if (tries > 0 || length > 32768) return ERROR_FILENAME_EXCED_RANGE;
    name.resize(length);
  }
  if (name.rfind(L"\\Device\\", 0) != 0) return ERROR_BAD_PATHNAME;
  const size_t device_end = std::min(name.find(L'\\', 8), name.size());
  if (device_end == 8) return ERROR_BAD_PATHNAME;
  *device = name.substr(0, device_end);
  return ERROR_SUCCESS;
}

// A device of the object namespace ("\\Device\\..."), opened for queries only.
ScopedHandle OpenDevice(const std::wstring& device) {
  return ScopedHandle(::CreateFileW((L"\\\\?\\GLOBALROOT" + device).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
}

// IOCTL_STORAGE_QUERY_PROPERTY's device descriptor: the bus and whether the media can be removed.
DWORD QueryStorage(HANDLE device, StorageAnswer* answer) {
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  // The descriptor and the identification strings that follow it, as the drive list asks.
  alignas(STORAGE_DEVICE_DESCRIPTOR) unsigned char buffer[1024] = {};
  DWORD returned = 0;
  if (!::DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), buffer, sizeof(buffer),
                         &returned, nullptr)) {
    return ::GetLastError();
  }
  const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buffer);
  if (returned < offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(descriptor->BusType)) {
    return ERROR_INVALID_DATA;
  }
  answer->bus_type = static_cast<uint32_t>(descriptor->BusType);
  answer->removable_media = descriptor->RemovableMedia != FALSE;
  return ERROR_SUCCESS;
}

}  // namespace

VolumeBusReader SystemVolumeBus() {
  return [](const std::wstring&, HANDLE folder, StorageAnswer* answer) -> DWORD {
    std::wstring device;
    if (const DWORD error = VolumeDeviceOf(folder, &device); error != ERROR_SUCCESS) return error;
    ScopedHandle volume = OpenDevice(device);
    if (!volume) return ::GetLastError();
    return QueryStorage(volume.get(), answer);
  };
}

VolumeDisksReader SystemVolumeDisks() {
  return [](const std::wstring&, HANDLE folder, std::vector<DiskAnswer>* disks) -> DWORD {
    std::wstring device;
    if (const DWORD error = VolumeDeviceOf(folder, &device); error != ERROR_SUCCESS) return error;
    ScopedHandle volume = OpenDevice(device);
    if (!volume) return ::GetLastError();
    // Room for 32 extents; a volume over more is not told (ERROR_MORE_DATA) and taken as unknown.
    constexpr DWORD kMaxExtents = 32;
    alignas(VOLUME_DISK_EXTENTS) unsigned char buffer[sizeof(VOLUME_DISK_EXTENTS) + (kMaxExtents - 1) * sizeof(DISK_EXTENT)] = {};
    DWORD returned = 0;
    if (!::DeviceIoControl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer, sizeof(buffer),
                           &returned, nullptr)) {
      return ::GetLastError();
    }
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buffer);
    if (returned < offsetof(VOLUME_DISK_EXTENTS, Extents) || extents->NumberOfDiskExtents > kMaxExtents ||
        returned < offsetof(VOLUME_DISK_EXTENTS, Extents) + extents->NumberOfDiskExtents * sizeof(DISK_EXTENT)) {
      return ERROR_INVALID_DATA;
    }
    std::vector<DiskAnswer> answers;
    for (DWORD i = 0; i < extents->NumberOfDiskExtents; ++i) {
      const DWORD number = extents->Extents[i].DiskNumber;
      if (std::any_of(answers.begin(), answers.end(), [&](const DiskAnswer& d) { return d.disk == number; })) continue;
      DiskAnswer disk;
      disk.disk = number;
      // The whole disk by its device in the object namespace ("Partition0" links to it).
      ScopedHandle handle = OpenDevice(fmt::format(L"\\Device\\Harddisk{}\\Partition0", number));
      disk.error = handle ? QueryStorage(handle.get(), &disk.answer) : ::GetLastError();
      answers.push_back(disk);
    }
    *disks = std::move(answers);
    return ERROR_SUCCESS;
  };
}

WindowsVolumeReader SystemWindowsVolume() {
  return [](const std::wstring&, HANDLE folder, bool* windows) -> DWORD {
    // The Windows directory's volume device, read once: the system says where the directory is,
    // and its handle says which volume that is.
    static const std::pair<DWORD, std::wstring> windows_device = []() -> std::pair<DWORD, std::wstring> {
      wchar_t directory[MAX_PATH] = {};
      const UINT length = ::GetSystemWindowsDirectoryW(directory, MAX_PATH);
      if (length == 0) return {::GetLastError(), {}};
      if (length >= MAX_PATH) return {ERROR_INSUFFICIENT_BUFFER, {}};
      ScopedHandle held(::CreateFileW(directory, FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (!held) {
        const DWORD error = ::GetLastError();
        LOG("Windows directory not opened: {}, {}", WideToUtf8(directory), error);
        return {error, {}};
      }
      std::wstring device;
      const DWORD error = VolumeDeviceOf(held.get(), &device);
      return {error, device};
    }();
    if (windows_device.first != ERROR_SUCCESS) return windows_device.first;
    std::wstring device;
    if (const DWORD error = VolumeDeviceOf(folder, &device); error != ERROR_SUCCESS) return error;
    *windows = ::CompareStringOrdinal(device.c_str(), static_cast<int>(device.size()), windows_device.second.c_str(),
                                      static_cast<int>(windows_device.second.size()), TRUE) == CSTR_EQUAL;
    return ERROR_SUCCESS;
  };
}

VolumeKeyReader SystemVolumeKey() {
  return [](const std::wstring&, HANDLE folder, VolumeKey* key) -> DWORD {
    // FILE_ID_INFO's serial first: under Wine the whole record's serial costs a round trip to
    // the mount manager, this one does not.
    // FILE_ID_INFO and its class (18), which the headers give only from Windows 8 on; an older
    // system fails the call and the whole record answers.
    struct {
      ULONGLONG volume_serial;
      BYTE file_id[16];
    } id{};
    constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
    uint64_t serial = 0;
    if (::GetFileInformationByHandleEx(folder, kFileIdInfo, &id, sizeof(id))) {
      serial = id.volume_serial;
    } else {
      BY_HANDLE_FILE_INFORMATION information{};
      if (!::GetFileInformationByHandle(folder, &information)) return ::GetLastError();
      serial = information.dwVolumeSerialNumber;
    }
    std::wstring device;
    if (const DWORD error = VolumeDeviceOf(folder, &device); error != ERROR_SUCCESS) return error;
    key->serial = serial;
    key->device = std::move(device);
    return ERROR_SUCCESS;
  };
}

bool IsRemovableBus(uint32_t bus_type) { return bus_type == BusTypeUsb || bus_type == BusType1394; }

bool SystemRemoteDrive(const std::wstring& root) { return ::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE; }

bool SystemRunsUnderWine() {
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

std::wstring SystemDesktopUser() { return DesktopUserSid(); }

std::wstring SystemOwnUser() { return TokenUserOf(::GetCurrentProcess()); }

}  // namespace base

/*
 * Works out the product's registry keys and folders once from the product name and the
 * executable's location, then answers version, install and folder questions from the machine's
 * hive, the user's hive and marker files. When the machine's Netbar value is set, the product key
 * and the app-data folder get an MD5 suffix taken from the install root, so each root keeps its
 * own settings. Component kinds map to names and folders through a table. Kind 0 is the product
 * key itself, kind 2 has its own SOFTWARE key, and the other kinds are subkeys. The free functions
 * at the end read through the program's instance, so they see the keys Init set, and empty keys
 * before Init.
 */
#include "product/multi_inst.h"

#include <windows.h>
#include <shlobj.h>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/digest.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "base/user_rights.h"
#include "log/logger.h"
#include "product/folders.h"
#include "product/product_names.h"

namespace {

namespace fs = std::filesystem;

using product_names::kMaker;
constexpr wchar_t kDefaultValue[] = L"DEFAULT_VALUE";

struct KindNames {
  const wchar_t* name;
  const wchar_t* folder;
};
// Indexed by component kind. Entries 8 to 11 are empty, so those kinds get an empty name and
// folder.
constexpr KindNames kKinds[] = {
    {L"Other", L"Data"},
    {L"Corvane", L"Application"},
    {L"CorvaneBox", L"CorvaneBox"},
    {L"Image", L"Image"},
    {L"QrbnRuntime", L"QrbnRuntime"},
    {L"VxGamer", L"VXGamer"},
    {L"WubboApplet", L"WubboApplet"},
    {L"VaderiRuduvAzeduda", L"ZOVEzevor"},
    {L"", L""},
    {L"", L""},
    {L"", L""},
    {L"", L""},
    {L"HoxenEngine", L"HoxenEngine"},
    {L"Knowledgebase", L"Knowledgebase"},
};
// Lies outside the table and is resolved separately in Names.
constexpr ComponentKind kAiNirro = 201;

const KindNames* Names(ComponentKind kind) {
  // Any kind outside 0 to 13 other than kAiNirro gives nullptr, which the callers turn into an
  // empty string.
  if (kind >= 0 && kind < static_cast<ComponentKind>(std::size(kKinds))) return &kKinds[kind];
  static constexpr KindNames kAi = {L"AiNirro", L"AiNirro"};
  return kind == kAiNirro ? &kAi : nullptr;
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  // A status error such as denied access also reports false.
  return fs::exists(fs::status(path, ec)) && !ec;
}

std::wstring Join(const std::wstring& left, const std::wstring& right) { return left + L"\\" + right; }

// Versions become folder names (the versioned folder the repair and the hand-off run programs
// from), and the user can write the fallback in their own hive: only a dotted number counts,
// anything else ("..\\..\\Users\\Public\\x") is no version.
std::wstring CheckedVersion(std::wstring version) { return IsDottedVersion(version) ? version : kNoVersion; }

// The user's hive answers only a process running with the user's own rights. Elevated, what the
// user wrote there would pick the engine, the repair folder and the test hosts of an
// administrator's run: such a process reads the machine's values alone.
bool UserHiveCounts() { return !base::UserRightsSeams::Elevated().Get()(); }

}  // namespace

std::wstring GetComponentName(ComponentKind kind) {
  const auto* names = Names(kind);
  return names ? names->name : L"";
}

std::wstring GetComponentFolderName(ComponentKind kind) {
  const auto* names = Names(kind);
  return names ? names->folder : L"";
}

MultiInst& MultiInst::GetInstance() {
  static MultiInst instance;
  return instance;
}

void MultiInst::Init(const std::wstring& product) { InitWithExePath(product, GetExePath()); }

// Only the first call has any effect. Later calls keep the first product and path.
void MultiInst::InitWithExePath(const std::wstring& product, const std::wstring& exe_path) {
  if (initialized_) return;
  product_ = product;
  const std::wstring maker_product = fmt::format(L"{}\\{}", kMaker, product);
  // Becomes "SOFTWARE\CorvaneBox", a key of its own and not under the product key.
  box_key_ = fmt::format(L"{}\\{}", L"SOFTWARE", GetComponentName(2));
  const std::wstring plain_key = fmt::format(L"{}\\{}", L"SOFTWARE", maker_product);

  // Read from the plain key, since the per-root key is not known yet.
  netbar_ = RegGetQword(HKEY_LOCAL_MACHINE, plain_key, L"Netbar", 0) != 0;
  const std::wstring app_data = GetSpecialFolderOr(CSIDL_APPDATA, L"C:\\Program Files\\Appdata");
  if (netbar_) {
    std::wstring root = StripDevicePrefix(GetProductRootDir(fs::path(exe_path).parent_path().wstring()));
    for (auto& c : root) {
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    // Two bytes per code unit, little-endian, no terminator.
    std::string bytes;
    // UTF-16LE bytes: 'd' becomes 0x64 then 0x00.
    for (wchar_t c : root) {
      bytes += static_cast<char>(c & 0xFF);
      bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    const std::wstring digest = Utf8ToWide(GetStringMd5(bytes.data(), static_cast<uint32_t>(bytes.size())));
    product_key_ = fmt::format(L"{}\\{}_{}", L"SOFTWARE", maker_product, digest);
    app_data_dir_ = fmt::format(L"{}\\{}_{}", app_data, maker_product, digest);
  } else {
    product_key_ = plain_key;
    app_data_dir_ = fmt::format(L"{}\\{}", app_data, maker_product);
  }

  // A value already set by a setup takes precedence. The fallback is "<Program
  // Files>\<maker>\<product>".
  std::wstring install_path = RegGetString(HKEY_LOCAL_MACHINE, product_key_, L"InstallPath", L"");
  if (install_path.empty()) {
    install_path = fmt::format(L"{}\\{}", GetSpecialFolderOr(CSIDL_PROGRAM_FILES, L"C:\\Program Files"),
                               maker_product);
  }
  {
    // SetInstallPath may change the path from other threads.
    std::lock_guard lock(install_path_lock_);
    install_path_ = install_path;
  }
  // Must follow the install-path assignment, because the VERSION file is found under the install
  // path.
  box_version_ = ReadBoxVersion();
  initialized_ = true;
}

std::wstring MultiInst::ReadBoxVersion() const {
  std::wstring version = ReadSmallTextFile(Join(Join(GetComponentVersionDir(1, false), L"CorvaneBox"), L"VERSION"));
  while (!version.empty() && (version.back() == L'\n' || version.back() == L'\r' || version.back() == L' ')) {
    version.pop_back();
  }
  return IsDottedVersion(version) ? version : std::wstring();
}

std::wstring MultiInst::GetRegKey(ComponentKind kind) const {
  if (kind == 0) return product_key_;
  if (kind == 2) return box_key_;
  return product_key_ + L"\\" + GetComponentName(kind);
}

std::wstring MultiInst::GetEnvRegKey() const { return product_key_ + L"\\Env"; }

std::wstring MultiInst::GetStoreSettingsRegKey() const { return product_key_ + L"\\Settings\\CorvaneStore"; }

std::wstring MultiInst::GetMainVersion() const {
  // The user's hive is consulted only when the machine's hive reads back kNoVersion, whether
  // absent or literally stored, and the process is not elevated.
  std::wstring version = RegGetString(HKEY_LOCAL_MACHINE, product_key_, L"Version", kNoVersion);
  if (version == kNoVersion && UserHiveCounts()) {
    version = RegGetString(HKEY_CURRENT_USER, product_key_, L"Version", kNoVersion);
  }
  return CheckedVersion(std::move(version));
}

base::Seam<MultiInst::SleepFn>& MultiInst::SleepSeam() {
  static base::Seam<SleepFn> seam(
      [](std::chrono::milliseconds ms) { std::this_thread::sleep_until(std::chrono::steady_clock::now() + ms); });
  return seam;
}

bool MultiInst::SetMainVersion(const std::string& version) {
  const std::wstring wide = Utf8ToWide(version);
  // kNoVersion itself is refused, since it would read back as "no version".
  if (!IsDottedVersion(wide) || wide == kNoVersion) return false;
  const SleepFn sleep = SleepSeam().Get();
  // Up to three rounds, each writing the machine's hive, pausing 500 ms, then writing the user's
  // hive. Success is judged only by reading the value back, and the write results are not checked.
  // Three failed rounds cost three seconds before returning false.
  for (int attempt = 0; attempt < 3; ++attempt) {
    RegSetString(HKEY_LOCAL_MACHINE, product_key_, L"Version", wide);
    sleep(std::chrono::milliseconds(500));
    RegSetString(HKEY_CURRENT_USER, product_key_, L"Version", wide);
    if (GetMainVersion() == wide) return true;
    sleep(std::chrono::milliseconds(500));
  }
  return false;
}

std::wstring MultiInst::GetRegVersion(ComponentKind kind) const {
  const std::wstring key = GetRegKey(kind);
  std::wstring version = RegGetString(HKEY_LOCAL_MACHINE, key, L"Version", kNoVersion);
  // Unlike GetMainVersion, the user's hive is also consulted when the machine holds a value that
  // is not a dotted version.
  if ((!IsDottedVersion(version) || version == kNoVersion) && UserHiveCounts()) {
    version = RegGetString(HKEY_CURRENT_USER, key, L"Version", kNoVersion);
  }
  return CheckedVersion(std::move(version));
}

std::wstring MultiInst::GetComponentVersion(ComponentKind kind) const {
  // Kind 2 uses the VERSION file cached at Init, then a fresh read for a file written since, and
  // only then the registry.
  if (kind == 2) {
    if (!box_version_.empty()) return box_version_;
    std::wstring version = ReadBoxVersion();
    if (!version.empty()) return version;
  }
  return GetRegVersion(kind);
}

int32_t MultiInst::GetChannelId() const {
  // The default is 2000. The stored value is cut to its low 32 bits and read as signed.
  return static_cast<int32_t>(static_cast<uint32_t>(RegGetQword(HKEY_LOCAL_MACHINE, product_key_, L"ChannelId", 2000)));
}

bool MultiInst::IsApiDebugMode() const {
  // Either hive holding 1 turns the switch on. The user's hive is skipped when elevated.
  if (UserHiveCounts() && RegGetQword(HKEY_CURRENT_USER, product_key_, L"api_debug_mode", 0) == 1) return true;
  return RegGetQword(HKEY_LOCAL_MACHINE, product_key_, L"api_debug_mode", 0) == 1;
}

bool MultiInst::SetExperimentId(const std::string& id) {
  return RegSetString(HKEY_LOCAL_MACHINE, product_key_, L"ExperimentId", Utf8ToWide(id));
}

bool MultiInst::IsInstalled() const {
  // Needs a recorded version other than kNoVersion and both executables present in the versioned
  // folder.
  if (GetComponentVersion(1) == kNoVersion) return false;
  const fs::path dir = GetComponentVersionDir(1, false);
  return Exists(dir / product_names::kStoreExe) && Exists(dir / product_names::kEngineExe);
}

int32_t MultiInst::GetImageFileState() const {
  const std::wstring dir = GetComponentDir(3, false);
  auto present = [&](const wchar_t* name) { return FileExists(Join(dir, name)); };
  const bool data_vhd = present(L"data.vhd");
  const bool system_vhd = present(L"system.vhd");
  // Returns -1 when none of the four images exists. Otherwise data.vhd adds 2 and system.vhd adds
  // 1, so only data.vdi gives 0 and both .vhd files give 3.
  if (!data_vhd && !system_vhd && !present(L"data.vdi") && !present(L"system.vdi")) return -1;
  return (data_vhd ? 2 : 0) + (system_vhd ? 1 : 0);
}

std::wstring MultiInst::GetInstallPath(bool create) const {
  std::wstring path;
  {
    std::lock_guard lock(install_path_lock_);
    path = install_path_;
  }
  // The folder is made outside the lock.
  if (create) EnsureDirectory(path);
  return path;
}

bool MultiInst::SetInstallPath(const std::wstring& path) {
  {
    std::lock_guard lock(install_path_lock_);
    install_path_ = path;
  }
  // The cached path changes even when the registry write returns false.
  return RegSetString(HKEY_LOCAL_MACHINE, product_key_, L"InstallPath", path);
}

std::wstring MultiInst::GetDataPath(bool create) const {
  // Both the value name and the default folder come from kDataFolder, giving "C:\<kDataFolder>"
  // when the value is unset.
  const std::wstring path = RegGetString(HKEY_LOCAL_MACHINE, product_key_, product_names::kDataFolder,
                                          std::wstring(L"C:\\") + product_names::kDataFolder);
  if (create) EnsureDirectory(path);
  return path;
}

std::wstring MultiInst::GetAppDir() const { return Join(GetDataPath(false), L"app"); }

std::wstring MultiInst::GetAppDataSubDir(int index, bool create) const {
  std::wstring path = fmt::format(L"{}\\{}", app_data_dir_, AppDataFolderName(index));
  // Only this folder is lexically normalised, which collapses any dot segments in its name.
  if (index == kAppDataSelf) path = fs::path(path).lexically_normal().wstring();
  if (create) {
    // The user's app data: made with the user's rights. Without them it is not made (the scope
    // logs why), and whatever then uses the path fails on its own.
    base::UserRightsScope rights("app data folder");
    if (rights.ok()) EnsureDirectory(path);
  }
  return path;
}

std::wstring MultiInst::GetComponentDir(ComponentKind kind, bool create) const {
  // The box lives inside the store's versioned folder, while every other kind lives under the
  // install path.
  const std::wstring dir = kind == 2 ? Join(GetComponentVersionDir(1, false), L"CorvaneBox")
                                     : Join(GetInstallPath(create), GetComponentFolderName(kind));
  if (create && !dir.empty()) EnsureDirectory(dir);
  return dir;
}

std::wstring MultiInst::GetComponentVersionDir(ComponentKind kind, bool create) const {
  std::wstring dir;
  // These kinds sit in a version subfolder taken from their registry version. Kinds 2 and 5 are
  // unversioned, and any other kind gets an empty path.
  switch (kind) {
    case 1:
    case 3:
    case 4:
    case 6:
    case 13:
    case kAiNirro:
      dir = Join(GetComponentDir(kind, create), GetRegVersion(kind));
      break;
    case 2:
    case 5:
      dir = GetComponentDir(kind, create);
      break;
    default:
      return std::wstring();
  }
  if (create && !dir.empty()) EnsureDirectory(dir);
  return dir;
}

int32_t GetClientType() {
  const std::wstring key = MultiInst::GetInstance().GetRegKey(0);
  const uint64_t minus_one = static_cast<uint64_t>(-1);
  // The user's hive comes first, even when elevated. Because the value is cut to 32 bits, a stored
  // 0xFFFFFFFF also reads as -1 and falls through to the machine's hive.
  int32_t type = static_cast<int32_t>(static_cast<uint32_t>(RegGetQword(HKEY_CURRENT_USER, key, L"ClientType", minus_one)));
  if (type == -1) {
    type = static_cast<int32_t>(static_cast<uint32_t>(RegGetQword(HKEY_LOCAL_MACHINE, key, L"ClientType", minus_one)));
  }
  return type;
}

bool SetClientType(int32_t type) {
  // The configured type may come from the command line: the machine keeps a known kind only.
  if (type < kNoClientType || type > kMaxClientType) {
    LOG("client type not stored: {} is not a client type", type);
    return false;
  }
  const std::wstring key = MultiInst::GetInstance().GetRegKey(0);
  // The value is sign-extended, so -1 is stored as 0xFFFFFFFFFFFFFFFF. The user's hive is written
  // only after the machine's hive write succeeds.
  const uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(type));
  if (!RegSetQword(HKEY_LOCAL_MACHINE, key, L"ClientType", value)) return false;
  return RegSetQword(HKEY_CURRENT_USER, key, L"ClientType", value);
}

uint64_t GetAppStoreLaunchTime() {
  return RegGetQword(HKEY_CURRENT_USER, MultiInst::GetInstance().GetRegKey(1), L"AppStoreLaunchTime", 0);
}

std::string GetEnvValue(const std::wstring& name) {
  const std::wstring key = MultiInst::GetInstance().GetEnvRegKey();
  // The sentinel default makes an absent value and an empty value both fall through to the user's
  // hive. Neither hive holding text gives an empty result.
  std::wstring value = RegGetString(HKEY_LOCAL_MACHINE, key, name, kDefaultValue);
  if (!value.empty() && value != kDefaultValue) return WideToUtf8(value);
  value = RegGetString(HKEY_CURRENT_USER, key, name, kDefaultValue);
  if (value.empty() || value == kDefaultValue) return std::string();
  return WideToUtf8(value);
}

std::string GetEnvValueByType(int type) {
  // Only types 1 to 4 name a value. Any other type gives an empty result without reading the
  // registry.
  switch (type) {
    case 1:
      return GetEnvValue(L"VWiDioa");
    case 2:
      return GetEnvValue(L"VPoDioa");
    case 3:
      return GetEnvValue(L"VMoDioa");
    case 4:
      return GetEnvValue(L"VOPoDioa");
    default:
      return std::string();
  }
}

std::string GetMsSdkDownRet() {
  return WideToUtf8(RegGetString(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetEnvRegKey(), L"MsSdkDownRet", L""));
}

DurationValue::DurationValue(const std::wstring& value_name)
    : name(value_name), key(value_name.empty() ? L"" : MultiInst::GetInstance().GetRegKey(0) + L"\\Duration") {}

uint64_t DurationValue::Get() const {
  if (key.empty()) return default_value;
  return RegGetQword(HKEY_CURRENT_USER, key, name, default_value);
}

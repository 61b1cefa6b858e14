#pragma once
// The product environment: the product's registry key, its component kinds with their
// subkeys and folders, installed versions and the product's folders.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/seam.h"

// Numbering of the product's components; not the engine's component types.
using ComponentKind = int32_t;

// The version read back when none is recorded.
inline constexpr wchar_t kNoVersion[] = L"1.0.0.0";

std::wstring GetComponentName(ComponentKind kind);
std::wstring GetComponentFolderName(ComponentKind kind);

class MultiInst {
 public:
  static MultiInst& GetInstance();

  // The program uses GetInstance; tests build their own instances.
  MultiInst() = default;
  MultiInst(const MultiInst&) = delete;
  MultiInst& operator=(const MultiInst&) = delete;

  void Init(const std::wstring& product);
  // Init with the executable's path given, which decides the per-root key variant.
  void InitWithExePath(const std::wstring& product, const std::wstring& exe_path);

  // The product key itself, under HKEY_LOCAL_MACHINE.
  const std::wstring& GetProductRegKey() const { return product_key_; }
  std::wstring GetRegKey(ComponentKind kind) const;
  std::wstring GetEnvRegKey() const;
  std::wstring GetStoreSettingsRegKey() const;
  bool IsNetbar() const { return netbar_; }

  // Versions and the debug switch: the machine's hive, then the user's; an elevated process
  // reads the machine's alone.
  std::wstring GetMainVersion() const;
  bool SetMainVersion(const std::string& version);
  std::wstring GetRegVersion(ComponentKind kind) const;
  std::wstring GetComponentVersion(ComponentKind kind) const;

  int32_t GetChannelId() const;
  bool IsApiDebugMode() const;
  bool SetExperimentId(const std::string& id);
  bool IsInstalled() const;
  int32_t GetImageFileState() const;

  // Folders.
  std::wstring GetInstallPath(bool create) const;
  bool SetInstallPath(const std::wstring& path);
  std::wstring GetDataPath(bool create) const;
  std::wstring GetAppDir() const;
  std::wstring GetAppDataSubDir(int index, bool create) const;
  std::wstring GetComponentDir(ComponentKind kind, bool create) const;
  std::wstring GetComponentVersionDir(ComponentKind kind, bool create) const;

  // The pause between main-version tries; tests replace it.
  using SleepFn = std::function<void(std::chrono::milliseconds)>;
  static base::Seam<SleepFn>& SleepSeam();

 private:
  std::wstring ReadBoxVersion() const;

  bool initialized_ = false;
  bool netbar_ = false;
  std::wstring product_key_;
  std::wstring product_;
  std::wstring box_key_;
  std::wstring app_data_dir_;
  std::wstring box_version_;
  mutable std::mutex install_path_lock_;
  std::wstring install_path_;
};

int32_t GetClientType();
// A client type is a small number (0 to kMaxClientType; the kinds in use are 0 to 4), or
// kNoClientType, the value that stands for none: any other value is refused with a log line and
// nothing is written (false).
inline constexpr int32_t kNoClientType = -1;
inline constexpr int32_t kMaxClientType = 255;
bool SetClientType(int32_t type);
uint64_t GetAppStoreLaunchTime();
std::string GetEnvValue(const std::wstring& name);
std::string GetEnvValueByType(int type);
std::string GetMsSdkDownRet();

// One time value under the product key's "Duration" subkey in the user hive.
struct DurationValue {
  explicit DurationValue(const std::wstring& name);
  uint64_t Get() const;

  std::wstring name;
  std::wstring key;
  uint64_t default_value = 0;
};

#pragma once
// The maker's identity library "vesko.dll", loaded at run time: its initialisation "a1" and
// its id query "b".

#include <windows.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/scoped_handle.h"

// Result codes of loading and initialising the library; they stay inside the identity module.
enum VeskoCode : int32_t {
  kVeskoOk = 0,
  kVeskoNoExePath = 1,
  kVeskoNoBackslash = 2,
  kVeskoFileMissing = 3,
  kVeskoLoadFailed = 4,
  kVeskoNoInitExport = 5,
  kVeskoInitRefused = 6,
  kVeskoNoFolder = 7,
  kVeskoReparsePoint = 8,  // the library's name is a junction or link: not loaded
};

// The app key the library is initialised with; the telemetry configuration uses it too.
inline constexpr char kVeskoAppKey[] = "K7RQ2XTB9ZPH4LMC";

// The library's exports as this program calls them.
using VeskoInitFn = int(__cdecl*)(const char* app_key, int zero, const char* empty1, const char* params,
                                  const char* empty2, unsigned char flag);
using VeskoIdFn = int(__cdecl*)(const char* app_key, char* buffer, int size);

class VeskoLibrary {
 public:
  static VeskoLibrary& Instance();

  // The program uses Instance, which expects the build's CORVANE_IDENTITY_LIBRARY_SHA256;
  // tests build their own. expected_sha256: the digest of the only file that is loaded, as 64
  // hex digits; empty trusts no file at all. max_bytes: the longest file an elevated run copies
  // (kMaxCopyBytes); a longer one is not copied past it and not loaded.
  static constexpr uint64_t kMaxCopyBytes = 32ull << 20;
  explicit VeskoLibrary(std::string expected_sha256, uint64_t max_bytes = kMaxCopyBytes);
  VeskoLibrary(const VeskoLibrary&) = delete;
  VeskoLibrary& operator=(const VeskoLibrary&) = delete;

  // folder: null for none at all, empty for the executable's folder. The program's folder is
  // usually Downloads, where anything may lie: the file is loaded only when its SHA-256 is the
  // expected one (else code 4, and the log says why), by its full path with its own imports
  // looked up only in System32, and refused when its name is a junction or link.
  // The file is held without write or delete sharing from the digest until it is mapped, so
  // the file checked is the file loaded. Elevated, what is checked and loaded is a copy made
  // through that handle into a folder made afresh for administrators only (product_names::kIdentityCopyStem);
  // no copy, no load.
  HMODULE LoadVeskoDll(const wchar_t* folder, int32_t& code);
  int32_t InitVeskoLibrary(const std::map<std::string, std::string>& params, uint8_t flag, const wchar_t* folder);
  std::array<char, 70> ReadVeskoId();

 private:
  const std::string expected_sha256_;
  const uint64_t max_bytes_;
  std::mutex init_mutex_;
  std::mutex id_mutex_;
  bool initialized_ = false;
  base::ScopedModule module_;
  std::array<char, 70> id_{};
  std::string app_key_;
};

std::string BuildVeskoParamsJson(const std::map<std::string, std::string>& params);
std::string EscapeJsonValue(const std::string& value);

#pragma once
// Small services of the telemetry library: the per-user ini files named after the app key
// with their process-wide write-back cache, the per-program log sequence counter, the
// "seq_time" stamp, folder helpers, the UTF-8 check and repair of parameter values, and the
// upload worker count.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/seam.h"

namespace tavrix {

// The user's roaming application-data folder; tests point it at a scratch folder.
base::Seam<std::function<std::wstring()>>& AppDataDirSeam();

// A process-wide cache of ini values: each entry is read from disk once, and a flush writes
// every cached entry back. A counter update only marks the cache changed: writing an ini
// entry costs milliseconds, so the transport thread writes changes back between its passes
// (and at its stop) instead of every report doing it on the caller's thread.
class IniCache {
 public:
  static IniCache& Instance();

  std::wstring Read(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                    const std::wstring& default_value);
  // Reads the signed decimal counter at file/section/key (default 0) and stores it plus one
  // (1 after the largest 64-bit value, which a larger text reads as), under the cache's lock;
  // returns the new value.
  int64_t Increment(const std::wstring& file, const std::wstring& section, const std::wstring& key);
  void Flush();
  // Flush() when an update is waiting to be written.
  void FlushIfChanged();

 private:
  std::wstring ReadLocked(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                          const std::wstring& default_value);
  void FlushLocked();

  std::mutex mutex_;
  bool changed_ = false;
  std::map<std::wstring, std::map<std::wstring, std::map<std::wstring, std::wstring>>> entries_;
};

// <application data>\Pelkrow\TavrixConfig\<app key>.ini and ...\DtConfig\<app key>.ini.
// Fixed at the first call made with a non-empty stored app key; empty until then.
std::wstring GetTavrixIniPath();
std::wstring GetDtIniPath();
// The same for a given folder and key, without caching ("%s%s.ini").
std::wstring BuildIniPath(const std::wstring& app_data, std::wstring_view subfolder, const std::string& app_key);

// The next value of this program's counter, as decimal text ("1" on a fresh profile).
std::string NextLogSequence();
// The stored "seq_time" stamp ("0" when missing).
std::string ReadSeqTime();

std::wstring GetProcessFileName();
std::wstring GetAppDataDir();
bool CreateDirectoryTree(const std::wstring& path);
bool CreateParentDirectory(const std::wstring& file_path);

// UTF-8 check. C0 and C1 lead bytes (overlong forms; C0 80 is a hidden NUL) are invalid.
// `code_points` receives the count of a valid text.
bool IsValidUtf8(std::string_view text, size_t* code_points = nullptr);
// `text` when valid; else its bytes read in the ANSI code page and re-encoded; else
// "Invalid UTF-8 String".
std::string ToValidUtf8(const std::string& text);
inline constexpr char kInvalidUtf8Text[] = "Invalid UTF-8 String";
// Copies every pair of `source` into `target`, repairing values when `check` is set.
void MergeParams(std::map<std::string, std::string>& target, const std::map<std::string, std::string>& source,
                 bool check);

// A new GUID as 36 upper-case characters; empty when none can be made.
std::string NewLogId();

// Upload workers: 4 with 4 or more hardware threads, 3 with 3, else 2.
int WorkerCountFor(unsigned hardware_threads);
int TavrixWorkerCount();

}  // namespace tavrix

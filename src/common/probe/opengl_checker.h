#pragma once
// Whether OpenGL works here, as the engine's test program "opengl_checker.exe" tells by its
// exit code. The code is stored once under the product's environment key ("OpenglDemoResult")
// and reported with every event; until then -10240 stands in for it.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/scoped_handle.h"
#include "base/seam.h"

inline constexpr int32_t kOpenglResultUnknown = -10240;

// How one run of the test program went.
struct CheckerRun {
  DWORD start_error = 0;   // 0 when the program started
  bool finished = false;   // it exited within the wait
  uint32_t exit_code = 0;  // when finished
};

// Starts `path` hidden in `folder` without the administrators' rights, waits up to `wait`
// and ends it when it has not exited by then.
using CheckerLauncher =
    std::function<CheckerRun(const std::wstring& path, const std::wstring& folder, std::chrono::milliseconds wait)>;
base::Seam<CheckerLauncher>& CheckerLauncherSeam();
// How long the test program may run: 60 s.
base::Seam<std::chrono::milliseconds>& CheckerWaitSeam();

CheckerRun LaunchUnelevatedHidden(const std::wstring& path, const std::wstring& folder,
                                  std::chrono::milliseconds wait);

class OpenglChecker {
 public:
  // env_key: the product's environment key under HKEY_LOCAL_MACHINE; engine_folder: where the
  // test program lies, asked for at each run.
  OpenglChecker(std::wstring env_key, std::function<std::wstring()> engine_folder);

  int32_t ReadOpenglDemoResult();
  int32_t RunOpenglChecker();

  // Tests wait for the checker thread through this.
  void set_after_run(std::function<void()> done) { after_run_ = std::move(done); }

 private:
  std::wstring env_key_;
  std::function<std::wstring()> engine_folder_;
  std::once_flag thread_once_;
  std::once_flag run_once_;
  std::function<void()> after_run_;
};

// The process's checker, over the product's environment key and the engine's folder.
int32_t ReadOpenglDemoResult();
int32_t RunOpenglChecker();

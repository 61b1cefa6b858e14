#pragma once
// An elevated process whose starts through the desktop's shell are recorded and answered by the
// test, not made: what the shell was asked (program or page, parameters, working folder).

#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/desktop_start.h"

namespace test {

class ShellStartRecorder {
 public:
  explicit ShellStartRecorder(HRESULT answer = S_OK) : answer_(answer) {}

  // The shell's answer to the next requests.
  void Answer(HRESULT answer) { answer_ = answer; }
  std::vector<DesktopStartRequest> Asked() const {
    std::lock_guard guard(lock_);
    return asked_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<DesktopStartRequest> asked_;
  std::atomic<HRESULT> answer_;
  base::Seam<std::function<bool()>>::ScopedOverride elevated_ =
      DesktopStartSeams::Elevated().Override([] { return true; });
  base::Seam<std::function<HRESULT(const DesktopStartRequest&)>>::ScopedOverride shell_ =
      DesktopStartSeams::ThroughShell().Override([this](const DesktopStartRequest& request) {
        std::lock_guard guard(lock_);
        asked_.push_back(request);
        return answer_.load();
      });
};

}  // namespace test

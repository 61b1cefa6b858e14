#pragma once
// Named kernel mutexes as cross-process guards: the single-instance guard of the installer
// and the install-running guard. Other processes only test whether the name exists.

#include <cstdint>
#include <string>

#include <windows.h>

#include "base/seam.h"

// true when the mutex is held elsewhere (or must be treated so); false when this call created it.
bool AcquireNamedMutex(const std::string& name, bool global);
// true when this process held the mutex and has now let it go.
bool ReleaseNamedMutex(const std::string& name, bool global);

struct InstallerMutexName {
  std::string name;
  bool global;
};
InstallerMutexName GetInstallerMutexName(uint64_t channel_id, int install_action, bool elevated);
bool AcquireInstallerMutex(uint64_t channel_id, int install_action, bool elevated);
bool ReleaseInstallerMutex(uint64_t channel_id, int install_action, bool elevated);

// The platform's mutex creation; tests replace it to reach its failure path.
using CreateMutexFn = HANDLE (*)(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR);
base::Seam<CreateMutexFn>& CreateMutexSeam();

#pragma once
// Starts, on threads of their own, the slow first uses of the machine that the first steps of
// a run wait for, so that they overlap the start-up steps instead of lengthening them. The
// steps themselves and their order stay as they are: each still does its own call, which then
// finds the work done or waits for its end.

#include <chrono>
#include <functional>

#include "base/seam.h"

void StartWarmUp();

// Waits, at most `bound`, until the desktop answered the warm-up's first call to it. Under Wine
// a process's first call that needs the desktop waits for the desktop's window thread without
// a time-out, so nothing on the main thread may touch the desktop (the COM apartment's window,
// the skin, the window) before this returned true. False when the bound ran out (logged) or
// the warm-up could not be started (logged; the desktop is then tried on this thread).
bool WaitForDesktop(std::chrono::milliseconds bound);

// How start-up waits for the desktop (WaitForDesktop by default); tests answer for the desktop.
using DesktopWaitFn = std::function<bool(std::chrono::milliseconds bound)>;
base::Seam<DesktopWaitFn>& DesktopWaitSeam();

#pragma once
// The process's unhandled-exception filter: reports "installer_crash" twice (the bare facts
// first, then the faulting module and a short stack) and logs the same, then lets the
// system's default handling end the process.
//
// The crashed thread may hold the logger's or the reporter's lock, or have almost no stack
// left (a stack overflow). So the filter itself only copies the facts into storage made in
// advance and wakes a thread started in advance, which does the formatting, logging and
// reporting and waits until both reports are in the telemetry queue on disk; the filter
// waits for it at most 2 s. Only the first crash is reported; a thread
// that crashes meanwhile waits for those reports as well before the default handling.

#include <windows.h>

#include <chrono>
#include <string>

struct ModuleOfAddress {
  std::string name = "Unknown";
  void* base = nullptr;
};

ModuleOfAddress GetModuleOfAddress(const void* address);

// Starts the worker thread and installs the filter. `installer_version` goes into each report.
// Later calls do nothing.
void InstallCrashHandler(const std::string& installer_version,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers);

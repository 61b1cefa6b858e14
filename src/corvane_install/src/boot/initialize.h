#pragma once
// The run's start-up and shutdown sequences and the small start-up jobs around them.

#include <windows.h>

#include <string>

class GConfig;

// Fills the configuration once, on the main thread; always true.
bool InitGConfig(GConfig& config);
// The store is absent: the machine's "ChannelId" and "InstallSource" record this run's. An install
// source that is not plain text (IsPlainText, at most kMaxInstallSourceBytes) is stored as ""
// with a log line: the command line and the user's other sources choose it.
void StoreChannelAndSource(const GConfig& config);
inline constexpr size_t kMaxInstallSourceBytes = 16 * 1024;

// False: the run stops before any front end exists (Uninitialize still runs).
bool Initialize(HINSTANCE instance);
void Uninitialize();

void SaveSvid(const std::string& device_id);
void ReportEnvStatus(const std::string& source);
void ReportEnvStatusThread();
void CleanTempDirs();

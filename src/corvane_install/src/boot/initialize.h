#pragma once
// The run's start-up and shutdown sequences and the small start-up jobs around them.

#include <windows.h>

#include <string>

class GConfig;

// Fills the configuration once, on the main thread; always true.
bool InitGConfig(GConfig& config);

// False: the run stops before any front end exists (Uninitialize still runs).
bool Initialize(HINSTANCE instance);
void Uninitialize();

void SaveSvid(const std::string& device_id);
void ReportEnvStatus(const std::string& source);
void ReportEnvStatusThread();
void CleanTempDirs();

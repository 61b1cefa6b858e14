#pragma once
// Packs the diagnosis files with the archive library the installer carries: the copy written
// from its own resource into the admin-only resources folder, checked byte for byte and held
// open while it is loaded by full path. No library found in another folder is ever loaded. The
// staged files are read from the collector's handles and the archive written into its handle.

#include <windows.h>

#include <vector>

#include "portable/feedback/diagnosis.h"

bool PackDiagnosisFiles(const std::vector<diagnosis::StagedFile>& files, HANDLE archive);

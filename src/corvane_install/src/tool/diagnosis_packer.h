#pragma once
// Packs the diagnosis files with the archive library the installer carries: the copy written
// from its own resource into the admin-only resources folder, checked byte for byte and held
// open while it is loaded by full path. No library found in another folder is ever loaded.

#include <string>
#include <vector>

bool PackDiagnosisFiles(const std::vector<std::wstring>& files, const std::wstring& archive);

#pragma once
// Whether the store is absent, complete or installed but incomplete. Each answer is taken
// once per process: it describes the machine as the run found it, even after an install.

#include <string>

class MultiInst;

bool IsCvnInstalled();
bool IsCvnFullyInstalled();
bool IsCvnPartlyInstalled();
// "store_ui_dll.dll" in the store's versioned folder (not created).
std::wstring GetStoreUiDllPath();

// The rules on a given product environment, uncached.
bool ComputeCvnInstalled(const MultiInst& product);
bool ComputeCvnFullyInstalled(const MultiInst& product, bool installed);
std::wstring StoreUiDllPath(const MultiInst& product);

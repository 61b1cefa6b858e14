#pragma once
// Shell folders by CSIDL, each non-empty answer kept for the rest of the run.

#include <functional>
#include <optional>
#include <string>

#include "base/seam.h"

std::optional<std::wstring> QueryFolderPath(int csidl);
// The folder's current path, or empty when the platform cannot say (not cached, so asked again).
std::wstring GetSpecialFolderPath(int csidl);

// The platform query behind GetSpecialFolderPath (QueryFolderPath); tests replace it.
base::Seam<std::function<std::optional<std::wstring>(int)>>& FolderQuerySeam();

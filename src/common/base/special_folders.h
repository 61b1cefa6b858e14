#pragma once
// Shell folders by CSIDL, each non-empty answer kept for the rest of the run.

#include <functional>
#include <optional>
#include <string>

std::optional<std::wstring> QueryFolderPath(int csidl);
// The folder's current path, or empty when the platform cannot say (not cached, so asked again).
std::wstring GetSpecialFolderPath(int csidl);

// Tests replace the platform query; an empty function restores it.
void SetFolderQueryForTesting(std::function<std::optional<std::wstring>(int)> query);

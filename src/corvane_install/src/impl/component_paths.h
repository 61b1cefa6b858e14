#pragma once
// Where a component lies on disk: its archive in the component folder and the folder it is
// unpacked into. The download, the cached-archive check and the install stage all name the
// same files through these.

#include <string>

#include "data/client_update_info.h"

// The component's name as a path component, converted with the system's code page. Empty for
// a name that is not one plain path component.
std::wstring ComponentNameAsPath(const std::string& name);

// <name>.7z, the archive's name in the component folder, or empty for an unsafe name.
std::wstring ComponentArchiveName(const data::Component& component);
// `component_dir`\<name>.7z, or empty for an unsafe name.
std::wstring ComponentArchivePath(const std::wstring& component_dir, const data::Component& component);

// Whether `component_dir` is the product's own component folder, `data_dir`\Component (kept for
// administrators only), rather than a download folder the user named.
bool IsProductComponentFolder(const std::wstring& data_dir, const std::wstring& component_dir);

// `data_dir`\Component\<name>, or empty for an unsafe name.
std::wstring ComponentUnpackDir(const std::wstring& data_dir, const data::Component& component);

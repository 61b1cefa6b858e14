#pragma once
// Where a component lies on disk: its archive in the component folder and the folder it is
// unpacked into. The download, the cached-archive check and the install stage all name the
// same files through these.

#include <string>

#include "data/client_update_info.h"

// The component's name as a path component, converted with the system's code page. Empty for
// a name that is not one plain path component.
std::wstring ComponentNameAsPath(const std::string& name);

// `component_dir`\<name>.7z, or empty for an unsafe name.
std::wstring ComponentArchivePath(const std::wstring& component_dir, const data::Component& component);

// `data_dir`\Component\<name>, or empty for an unsafe name.
std::wstring ComponentUnpackDir(const std::wstring& data_dir, const data::Component& component);

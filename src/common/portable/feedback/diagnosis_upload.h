#pragma once
// Sends a diagnosis pack to the log-collection service of the gateway, once, without retry.

#include <string>

namespace diagnosis {

// "corvane/diagnosis/<yyyy>/<mm>/<dd>/<device id>/<ticks>.7z"; the path travels in the URL
// unescaped, so nothing else is sent.
bool IsValidRemotePath(const std::string& remote_path);

// True when the service accepted the file (status below 400, no transfer error). No request
// when nothing exists at `archive_path` or the remote path does not have its form.
bool Upload(const std::string& remote_path, const std::wstring& archive_path);

}  // namespace diagnosis

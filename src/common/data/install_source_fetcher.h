#pragma once
// Asks the gateway for a server-held install configuration keyed by the installer's file-name
// stem; the only signed request of the program.

#include <atomic>
#include <string>

namespace data {

inline constexpr char kInstallSourcePath[] = "/v3/pccvn_get_install_source";

// The reply's "source" text, or "" when there is none; never throws, never retries. Setting
// `abort` ends the transfer within about a second (the answer is then "").
std::string GetInstallSource(const std::string& source_id, const std::atomic<bool>* abort = nullptr);

}  // namespace data

#pragma once
// Which certificate authorities libcurl's HTTPS transfers trust.

#include <string>

#include <curl/curl.h>

namespace web_client {

// Turns verification of the peer's certificate and host name on and sets the trusted
// authorities: the local machine's root store plus the PEM bundle at `bundle_utf8` (none when empty).
// The roots are always handed to libcurl itself, so its own chain and name checks run on every
// handshake rather than the TLS provider's, which some Windows implementations skip. A bundle
// that is named but cannot be read is passed on by name, so the transfer fails on it instead
// of silently trusting less.
void ApplyCertificatePolicy(CURL* curl, const std::string& bundle_utf8);

// Does once per process what every transfer's checks need from the machine (reading its
// roots, loading the revocation provider), so that a program can do it on a thread of its own
// before its first transfer instead of on that transfer's path. Any thread, any number of times.
void PrepareCertificatePolicy();

// The local machine's trusted roots as PEM, read now (the policy above reads them once per
// process). Never the current user's: what the user adds there is not trusted.
std::string ReadMachineRootsPem();

}  // namespace web_client

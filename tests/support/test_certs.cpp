/*
 * Finds the certificates built for the loopback test servers by walking up from the test program's
 * folder until CORVANE_TEST_CERTS_REL below one of them holds test-ca.pem. Each path helper
 * repeats that search on every call.
 */
#include "test_certs.h"

#include <stdexcept>
#include <system_error>

#include "base/system_helpers.h"

namespace test {

std::filesystem::path TestCertFolder() {
  const std::filesystem::path start = std::filesystem::path(GetExePath()).parent_path();
  std::error_code ec;
  for (auto dir = start; !dir.empty(); dir = dir.parent_path()) {
    const auto candidate = dir / CORVANE_TEST_CERTS_REL;
    if (std::filesystem::exists(candidate / "test-ca.pem", ec)) return candidate;
    // At a root the parent equals the folder itself, so the walk stops there.
    if (dir == dir.parent_path()) break;
  }
  throw std::runtime_error("test certificates not found above " + start.string());
}

std::filesystem::path TestCaBundlePath() { return TestCertFolder() / "test-ca.pem"; }
std::filesystem::path UntrustedCertPath() { return TestCertFolder() / "untrusted.pem"; }
std::filesystem::path ServerCertPath(bool trusted) { return TestCertFolder() / (trusted ? "server.pem" : "untrusted.pem"); }
std::filesystem::path ServerKeyPath(bool trusted) { return TestCertFolder() / (trusted ? "server.key" : "untrusted.key"); }

}  // namespace test

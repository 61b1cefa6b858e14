#pragma once
// Certificates of the loopback test servers, made at build time into the build folder and
// found from the running test program (drive b: of the test prefix is the build folder).

#include <filesystem>

namespace test {

// The folder holding them; throws std::runtime_error when no parent folder of the program has it.
std::filesystem::path TestCertFolder();

// PEM bundle of the test CA: a client trusting it accepts LoopbackServer's kHttps.
std::filesystem::path TestCaBundlePath();
// The self-signed certificate kHttpsUntrusted serves: no client should accept it.
std::filesystem::path UntrustedCertPath();

// Certificate and key files for a server, issued by the test CA or self-signed.
std::filesystem::path ServerCertPath(bool trusted);
std::filesystem::path ServerKeyPath(bool trusted);

}  // namespace test

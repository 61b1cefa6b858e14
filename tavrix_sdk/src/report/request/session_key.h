#pragma once
// The process's telemetry session key: 8 random bytes as 16 upper-case hex characters,
// wrapped with the collector's RSA public key into the 172-character key header. Made on
// the first use that succeeds and kept for the rest of the process, so every request and
// reply shares it. There is no built-in fallback key: while none can be made or wrapped,
// nothing is sent.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "report/protocol/frame_protection.h"

namespace tavrix {

// Fills `out` with `n` bytes from a cryptographic generator; false on failure.
using RandomSource = std::function<bool(unsigned char* out, size_t n)>;

// The system-preferred generator (BCryptGenRandom): no key container, so any user has it.
bool SystemRandom(unsigned char* out, size_t n);

// A fresh key wrapped with `public_key_pem`; none when the generator or the wrapping fails.
std::optional<SessionKeyMaterial> MakeRandomSessionKey(const std::string& public_key_pem, const RandomSource& random);

class SessionKeyStore {
 public:
  explicit SessionKeyStore(std::string public_key_pem, RandomSource random = SystemRandom)
      : public_key_pem_(std::move(public_key_pem)), random_(std::move(random)) {}
  SessionKeyStore(const SessionKeyStore&) = delete;
  SessionKeyStore& operator=(const SessionKeyStore&) = delete;

  // The material; a failed attempt is not remembered, so a later call tries again.
  std::optional<SessionKeyMaterial> Get();

 private:
  const std::string public_key_pem_;
  const RandomSource random_;
  std::mutex mutex_;
  std::optional<SessionKeyMaterial> material_;
};

// The collector's public key of this build.
const std::string& CollectorPublicKey();
// The process-wide store, with the collector's key and the system generator.
SessionKeyStore& ProcessSessionKeys();
// ProcessSessionKeys().Get()
std::optional<SessionKeyMaterial> GetSessionKeyMaterial();

}  // namespace tavrix

/*
 * Supplies the process's session key: SystemRandom draws bytes from the system generator,
 * MakeRandomSessionKey wraps 8 of them, and the store built on the collector's key caches the
 * first success.
 */
#include "report/request/session_key.h"

#include <windows.h>
#include <bcrypt.h>

#include <limits>

#include "tavrix_collector_key.h"

namespace tavrix {

bool SystemRandom(unsigned char* out, size_t n) {
  // BCryptGenRandom counts in ULONG, so a larger request is refused rather than cut short.
  if (n > std::numeric_limits<ULONG>::max()) return false;
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::optional<SessionKeyMaterial> MakeRandomSessionKey(const std::string& public_key_pem, const RandomSource& random) {
  unsigned char bytes[8] = {};
  // An empty source fails the same way as a generator returning false.
  if (!random || !random(bytes, sizeof(bytes))) return std::nullopt;
  return WrapSessionKey(public_key_pem, FormatSessionKey(bytes));
}

std::optional<SessionKeyMaterial> SessionKeyStore::Get() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Made under the lock, so concurrent first callers share one key.
  if (!material_) material_ = MakeRandomSessionKey(public_key_pem_, random_);
  return material_;
}

const std::string& CollectorPublicKey() {
  static const std::string key(kCollectorPublicKeyPem);
  return key;
}

SessionKeyStore& ProcessSessionKeys() {
  static SessionKeyStore store(CollectorPublicKey());
  return store;
}

std::optional<SessionKeyMaterial> GetSessionKeyMaterial() { return ProcessSessionKeys().Get(); }

}  // namespace tavrix

#include "portable/webclient/connection_cache.h"

#include <array>
#include <mutex>

namespace web_client {

namespace {

// One lock per kind of shared data, as libcurl asks: the connection cache and the lookups are
// locked apart.
std::array<std::mutex, CURL_LOCK_DATA_LAST>& Locks() {
  static auto* locks = new std::array<std::mutex, CURL_LOCK_DATA_LAST>;
  return *locks;
}

void Lock(CURL*, curl_lock_data data, curl_lock_access, void*) { Locks()[data].lock(); }
void Unlock(CURL*, curl_lock_data data, void*) { Locks()[data].unlock(); }

CURLSH* MakeShare() {
  CURLSH* share = curl_share_init();
  if (!share) return nullptr;
  const bool ready = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock) == CURLSHE_OK &&
                     curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock) == CURLSHE_OK &&
                     curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                     curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!ready) {
    curl_share_cleanup(share);
    return nullptr;
  }
  return share;
}

}  // namespace

CURLSH* SharedConnections() {
  static CURLSH* const share = MakeShare();
  return share;
}

}  // namespace web_client

#include "portable/webclient/connection_pool.h"

#include <mutex>
#include <vector>

namespace web_client {

namespace {

// Requests of one program seldom overlap; a few idle caches cover the ones that do.
constexpr size_t kMaxIdleCaches = 2;

struct Pool {
  std::mutex mutex;
  std::vector<CURLSH*> idle;
};

// Never destroyed: a thread still inside a transfer while the process exits may hand its
// lease back; the connections end with the process.
Pool& ThePool() {
  static Pool* pool = [] {
    auto* made = new Pool;
    made->idle.reserve(kMaxIdleCaches);  // handing a lease back never allocates
    return made;
  }();
  return *pool;
}

CURLSH* MakeCache() {
  CURLSH* share = curl_share_init();
  if (share && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    curl_share_cleanup(share);
    share = nullptr;
  }
  return share;
}

}  // namespace

ConnectionLease::ConnectionLease() : share_(nullptr) {
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mutex);
    if (!pool.idle.empty()) {
      share_ = pool.idle.back();
      pool.idle.pop_back();
      return;
    }
  }
  share_ = MakeCache();
}

ConnectionLease::~ConnectionLease() {
  if (!share_) return;
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mutex);
    if (pool.idle.size() < kMaxIdleCaches) {
      pool.idle.push_back(share_);
      return;
    }
  }
  curl_share_cleanup(share_);
}

void CloseIdleConnections() {
  std::vector<CURLSH*> idle;
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mutex);
    idle.assign(pool.idle.begin(), pool.idle.end());
    pool.idle.clear();
  }
  for (CURLSH* share : idle) curl_share_cleanup(share);
}

void ConnectionLease::Attach(CURL* curl) const {
  if (share_) curl_easy_setopt(curl, CURLOPT_SHARE, share_);
}

}  // namespace web_client

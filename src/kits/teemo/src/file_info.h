#pragma once
// What the server says about a file before the transfer: size, Range support and validator.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "teemo/teemo.h"

namespace teemo::detail {

struct TransportSettings {
  std::function<void(CURL*)> tls_setup;  // the caller's certificate checking, if any
  std::optional<ProxyOption> proxy;      // the caller's proxy, if any
  std::chrono::milliseconds connect_timeout{3000};
  // The kit's cache of kept-alive connections, used by one transfer at a time; may be null.
  CURLSH* connections = nullptr;
  // The transfer's URL is https: a redirect may not take it to plain http, where anyone on the
  // way could answer in the server's place.
  bool https_only = false;
};

// Verification stays on whatever the caller asks: what is downloaded gets installed.
void ApplyTransport(CURL* curl, const TransportSettings& settings);

struct FileInfo {
  int64_t size = -1;  // -1: not announced
  bool ranges = false;
  std::string validator;  // ETag, else Last-Modified, else empty
};

struct ResponseHeaders {
  std::string content_range;
  std::string etag;
  std::string last_modified;
  std::string accept_ranges;
  int64_t content_length = -1;
  void Reset() { *this = ResponseHeaders{}; }
  // Feeds one header line; a status line starts a new response (redirects, 100 Continue).
  void Feed(const char* data, size_t size);
  std::string Validator() const { return !etag.empty() ? etag : last_modified; }
};

// "bytes a-b/total": false when malformed; total -1 for "*".
bool ParseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total);

// HEAD, then (when HEAD is refused) a one-byte Range GET; `tries` attempts in all.
// False when no attempt got a usable answer or `stopped` turned true (which also ends a
// probe under way).
bool FetchFileInfo(const std::string& url, const TransportSettings& settings, std::chrono::milliseconds timeout,
                   int tries, const std::function<bool()>& stopped, FileInfo& info);

}  // namespace teemo::detail

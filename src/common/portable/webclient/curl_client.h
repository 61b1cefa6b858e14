#pragma once
// The program's JSON POSTs (plain and signed), single-file downloads and multipart upload over
// libcurl. Every call is synchronous on the caller's thread and reported to the request monitor.
// HTTPS peers are always verified: the Windows certificate store plus the admin CA bundle.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/scoped_handle.h"
#include "portable/webclient/http_result.h"

// Owners of libcurl handles.
struct CurlEasyTraits {
  static CURL* Invalid() noexcept { return nullptr; }
  static bool IsValid(CURL* h) noexcept { return h != nullptr; }
  static void Close(CURL* h) noexcept { curl_easy_cleanup(h); }
};
using ScopedCurl = base::ScopedResource<CURL*, CurlEasyTraits>;
struct CurlMimeTraits {
  static curl_mime* Invalid() noexcept { return nullptr; }
  static bool IsValid(curl_mime* h) noexcept { return h != nullptr; }
  static void Close(curl_mime* h) noexcept { curl_mime_free(h); }
};
using ScopedCurlMime = base::ScopedResource<curl_mime*, CurlMimeTraits>;

// Once per process, before anything transfers: libcurl's global state, and the environment's
// http_proxy and https_proxy removed. (Elevated, every handle also names its proxy, so libcurl
// reads none of its proxy variables there: proxy_choice.h.) Runs during static initialisation;
// calling it again does nothing. The state is kept to the end of the process: nothing calls
// curl_global_cleanup.
void CurlGlobalInit();

// Redirects followed as the download kit follows them: at most kMaxRedirects, over http and
// https only, and for a request that began on https only to https (on plain http anyone on the
// way could answer in the server's place, and read what a 307 or 308 sends again).
inline constexpr long kMaxRedirects = 5;
void ApplyRedirectRules(CURL* curl, const std::string& url);

size_t CurlWriteCallback(char* data, size_t size, size_t count, void* result);
size_t CurlHeaderCallback(char* data, size_t size, size_t count, void* result);

// Lower-case hex MD5 of body + timestamp + key + nonce (in that order).
std::string MakeRequestSignature(const std::string& body, const std::string& signing_key, uint64_t timestamp,
                                 int32_t nonce);

// The JSON POSTs below: a 0 connect time-out leaves the process-wide bound in force, a 0 total
// time-out the JSON requests' total time (transfer_policy.h); a reply body longer than
// kMaxJsonReplyBytes is refused (CURLE_WRITE_ERROR, the body holding what came before the bound).

// Plain JSON POST.
HttpResult CurlPostJson(const std::string& url, const std::string& body, int32_t connect_timeout_ms,
                        int32_t total_timeout_ms);
// `abort`, when given, ends the transfer (CURLE_ABORTED_BY_CALLBACK) within about a second of
// being set, whatever the peer does.
HttpResult CurlPerformPost(const std::string& url, curl_slist* headers, const std::string& body,
                           int32_t connect_timeout_ms, int32_t total_timeout_ms, const std::string& proxy,
                           const std::atomic<bool>* abort = nullptr);
// The same, with the bound on the reply body set by the caller.
HttpResult CurlPerformPostBounded(const std::string& url, curl_slist* headers, const std::string& body,
                                  int32_t connect_timeout_ms, int32_t total_timeout_ms, const std::string& proxy,
                                  size_t max_reply_bytes, const std::atomic<bool>* abort = nullptr);
// GET into a file. A redirect is not followed, and a reply that is one is not a success. A body
// longer than `max_bytes`, announced or sent, ends the transfer with CURLE_FILESIZE_EXCEEDED;
// nothing past the bound reaches the file. The whole transfer takes at most the bound's time at
// the floor rate (web_client::DownloadTotalTime), else it ends with CURLE_OPERATION_TIMEDOUT.
// `abort`, when given, ends it (CURLE_ABORTED_BY_CALLBACK) within about a second of being set.
HttpResult CurlDownloadFile(const std::string& url, const std::wstring& path, uint64_t max_bytes,
                            const std::atomic<bool>* abort = nullptr);
// A file that cannot be read is not sent: CURLE_READ_ERROR, reported like any failure.
HttpResult CurlUploadFile(const std::string& url, const std::wstring& path);
// The same from a file opened by the caller (with rights of its choosing); `path` names it in
// the log.
HttpResult CurlUploadOpenFile(const std::string& url, base::ScopedHandle file, const std::wstring& path);

// libcurl result code given to a download answered with an unfollowed redirect.
inline constexpr int32_t kCurlRedirectNotFollowed = CURLE_TOO_MANY_REDIRECTS;

namespace web_client::curl {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, SlistDeleter>;

CurlSlist MakeCurlSlist(const std::map<std::string, std::string>& headers);

// The signing key the build was made with (a build setting, shared with the gateway).
const std::string& DefaultSigningKey();

class CurlClient {
 public:
  using Signer = std::function<void(CurlClient&)>;

  CurlClient();
  ~CurlClient() = default;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // The signed JSON POST of url() and body().
  void Post(HttpResult& result);
  static void Sign(CurlClient& client);

  int32_t nonce = 0;
  uint64_t timestamp = 0;
  std::string proxy;
  std::string business_id = "pc_cvn";
  std::string signing_key;
  int32_t connect_timeout_ms = 0;
  int32_t total_timeout_ms = 0;
  std::map<std::string, std::string> headers;
  std::string url;
  std::string body;
  Signer signer;
  const std::atomic<bool>* abort = nullptr;  // see CurlPerformPost
};

}  // namespace web_client::curl

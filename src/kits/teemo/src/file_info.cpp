/*
 * Learns a download's size, validator and Range support before any data is fetched. FetchFileInfo
 * runs up to `tries` rounds, each a HEAD and, unless that failed or got a 404, a one-byte Range
 * GET. Run performs each as one blocking libcurl request set up by ApplyTransport and gathers
 * headers through ResponseHeaders::Feed. FromHead and FromRangeGet turn a finished probe into
 * FileInfo; the caller's stopped function can abort a request in flight.
 */
#include "file_info.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "decimal.h"

namespace teemo::detail {

namespace {

// The lambda takes unsigned char so std::tolower never gets a negative value from a byte above
// 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;

// Called once per header line, status line included; returning less than the full length would
// make libcurl abort.
size_t HeaderSink(char* data, size_t size, size_t count, void* user) {
  static_cast<ResponseHeaders*>(user)->Feed(data, size * count);
  return size * count;
}

// Returning 0 makes libcurl end the transfer with CURLE_WRITE_ERROR at the first body byte.
size_t DiscardBody(char*, size_t, size_t, void*) { return 0; }  // headers are all we need

struct Probe {
  long status = 0;
  CURLcode code = CURLE_OK;
  ResponseHeaders headers;
};

// A non-zero return aborts the transfer; `user` is the caller's stopped function, which must
// outlive the request.
int AbortWhenStopped(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

Probe Run(const std::string& url, const TransportSettings& settings, std::chrono::milliseconds timeout, bool head,
          const std::function<bool()>& stopped) {
  Probe probe;
  EasyHandle curl(curl_easy_init());
  if (!curl) {
    probe.code = CURLE_FAILED_INIT;
    return probe;
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &HeaderSink);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &probe.headers);
  ApplyTransport(c, settings);
  // Progress has to be switched on, or libcurl never calls the stop check.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &AbortWhenStopped);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stopped);
  if (head) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // Only byte 0 is asked for; a 206 answer still carries the full size in Content-Range.
    curl_easy_setopt(c, CURLOPT_RANGE, "0-0");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &DiscardBody);
  }
  probe.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &probe.status);
  return probe;
}

bool FromHead(const Probe& probe, FileInfo& info) {
  if (probe.code != CURLE_OK || probe.status != 200) return false;
  info.size = probe.headers.content_length;
  // Ranges need Accept-Ranges "bytes" in any case and a known size; an unparsable Content-Length
  // leaves -1 and so no ranges.
  info.ranges = Lower(probe.headers.accept_ranges) == "bytes" && info.size >= 0;
  info.validator = probe.headers.Validator();
  return true;
}

bool FromRangeGet(const Probe& probe, FileInfo& info) {
  // Aborting the body after the headers is how this probe ends.
  if (probe.code != CURLE_OK && probe.code != CURLE_WRITE_ERROR) return false;
  info.validator = probe.headers.Validator();
  if (probe.status == 206) {
    int64_t first = 0, last = 0, total = 0;
    if (!ParseContentRange(probe.headers.content_range, first, last, total) || total < 0) return false;
    info.size = total;
    info.ranges = true;
    return true;
  }
  // The server ignored Range and sent the whole body: its size is Content-Length, possibly -1, and
  // ranges are off.
  if (probe.status == 200) {
    info.size = probe.headers.content_length;
    info.ranges = false;
    return true;
  }
  return false;
}

}  // namespace

// Peer and host checks are switched on before tls_setup runs, so the hook sees them and may change
// them.
void ApplyTransport(CURL* curl, const TransportSettings& settings) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.tls_setup) settings.tls_setup(curl);
  if (settings.proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, settings.proxy->proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, settings.proxy->no_proxy.c_str());
  }
  // libcurl takes a cached connection only for matching TLS settings, the checks included.
  if (settings.connections) curl_easy_setopt(curl, CURLOPT_SHARE, settings.connections);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, settings.https_only ? "https" : "http,https");
}

void ResponseHeaders::Feed(const char* data, size_t size) {
  const std::string line(data, size);
  // Each response, every redirect hop included, begins with a status line; Reset runs there so
  // headers are read per response.
  if (line.compare(0, 5, "HTTP/") == 0) {
    Reset();
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  const std::string name = Lower(Trim(line.substr(0, colon)));
  const std::string value = Trim(line.substr(colon + 1));
  if (name == "content-range") content_range = value;
  else if (name == "etag") etag = value;
  else if (name == "last-modified") last_modified = value;
  else if (name == "accept-ranges") accept_ranges = value;
  else if (name == "content-length") {
    int64_t n = 0;
    // "1234" gives 1234; "-5", "12a" or an empty value give -1.
    content_length = ParseInt(value, n) ? n : -1;
  }
}

bool ParseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total) {
  const std::string v = Trim(value);
  if (Lower(v.substr(0, 6)) != "bytes ") return false;
  const std::string spec = Trim(v.substr(6));
  const size_t dash = spec.find('-');
  const size_t slash = spec.find('/');
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  if (!ParseInt(spec.substr(0, dash), first) || !ParseInt(spec.substr(dash + 1, slash - dash - 1), last)) return false;
  const std::string total_text = spec.substr(slash + 1);
  if (total_text == "*") {
    total = -1;
  } else if (!ParseInt(total_text, total)) {
    return false;
  }
  // "bytes 10-5/100" fails here; first and last may already be written when false is returned.
  return last >= first;
}

bool FetchFileInfo(const std::string& url, const TransportSettings& settings, std::chrono::milliseconds timeout,
                   int tries, const std::function<bool()>& stopped, FileInfo& info) {
  // Stop is checked before each round and after each HEAD, so a stopped transfer starts no new
  // request.
  for (int attempt = 0; attempt < tries && !stopped(); ++attempt) {
    const Probe head = Run(url, settings, timeout, true, stopped);
    if (FromHead(head, info)) return true;
    if (stopped()) return false;
    // Some servers refuse HEAD; a one-byte Range GET tells as much.
    if (head.code == CURLE_OK && head.status != 404) {
      const Probe get = Run(url, settings, timeout, false, stopped);
      if (FromRangeGet(get, info)) return true;
    }
  }
  return false;
}

}  // namespace teemo::detail

/*
 * Runs the program's libcurl transfers: POSTs with a bounded reply, downloads written to a capped
 * file, and multipart uploads read from disk while they are sent. Each entry point creates an easy
 * handle owned by ScopedCurl, applies the shared transport policy (certificates, proxy, connect
 * and stall limits), performs the transfer, and fills an HttpResult with the curl error and the
 * HTTP code. A RequestMonitor starts before each transfer and, on most paths, receives the result
 * before it is returned. CurlClient adds the signing headers and posts through CurlPerformPost.
 * Global libcurl setup runs once, during static initialization.
 */
#include "portable/webclient/curl_client.h"

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <mutex>
#include <string_view>

#include "base/digest.h"
#include "base/report_port.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "log/logger.h"
#include "portable/webclient/curl_trust.h"
#include "portable/webclient/proxy_choice.h"
#include "portable/webclient/request_monitor.h"
#include "portable/webclient/transfer_policy.h"

#ifndef CORVANE_SIGNING_KEY
#error "CORVANE_SIGNING_KEY is a build setting"
#endif

namespace {

// Used only by CurlDownloadFile: 512 KiB asked of libcurl as its receive buffer and 1 MiB as the
// stdio buffer of the output file.
constexpr long kDownloadReceiveBuffer = 512 * 1024;
constexpr size_t kDownloadFileBuffer = 1024 * 1024;

// Verification is never switched off: the gateway's answers decide what gets installed.
void ApplyTransportPolicy(CURL* curl, const std::string& url, bool caller_set_connect_timeout) {
  // Keeps libcurl from using signals for its timeouts, which a process with transfers on several
  // threads needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  web_client::ApplyCertificatePolicy(curl, WideToUtf8(web_client::CaBundleSetting()));
  web_client::ApplyProxyChoice(curl, url);

  const web_client::TransferLimits limits = web_client::CurrentTransferLimits();
  // A caller's own connect timeout is set after this function returns, so only the policy default
  // is skipped here.
  if (!caller_set_connect_timeout) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  }
  // libcurl ends a transfer that stays below stall_bytes_per_second for stall's count, which this
  // option reads as seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
}

// A request that began on https follows redirects only to https (for a POST: its body, its
// signature, the device id).
const char* RedirectProtocols(const std::string& url) {
  constexpr std::string_view kHttps = "https://";
  const bool https = url.size() >= kHttps.size() &&
                     std::equal(kHttps.begin(), kHttps.end(), url.begin(), [](char a, char b) {
                       return a == std::tolower(static_cast<unsigned char>(b));
                     });
  return https ? "https" : "http,https";
}

long ResponseCode(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Initialized with this file's statics, so global setup runs before any entry point below; each of
// them names kCurlReady.
const bool kCurlReady = (CurlGlobalInit(), true);

}  // namespace

// Follows at most kMaxRedirects redirects. The first URL must be http or https, and redirect
// targets are limited by RedirectProtocols.
void ApplyRedirectRules(CURL* curl, const std::string& url) {
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, RedirectProtocols(url));
}

void CurlGlobalInit() {
  static std::once_flag once;
  // Threads that call this together wait for a single run. Clearing the proxy variables stops
  // libcurl from reading them, so ApplyProxyChoice decides the proxy alone.
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    _putenv("http_proxy=");
    _putenv("https_proxy=");
    // Never cleaned up: exit handlers run while detached threads may still transfer, and the
    // clean-up would end Windows Sockets under their sockets.
  });
}

// Appends every chunk without a bound; returning the full count tells libcurl that all of it was
// taken.
size_t CurlWriteCallback(char* data, size_t size, size_t count, void* result) {
  static_cast<HttpResult*>(result)->body.append(data, size * count);
  return size * count;
}

size_t CurlHeaderCallback(char* data, size_t size, size_t count, void* result) {
  static_cast<HttpResult*>(result)->headers.append(data, size * count);
  return size * count;
}

// The MD5 input is body, decimal timestamp, key and decimal nonce joined with no separators: body
// "{}", timestamp 1000 and nonce 7 put the key between "{}1000" and "7". Capital letters in the
// digest text are lowercased.
std::string MakeRequestSignature(const std::string& body, const std::string& signing_key, uint64_t timestamp,
                                 int32_t nonce) {
  const std::string text = body + std::to_string(timestamp) + signing_key + std::to_string(nonce);
  std::string digest = GetStringMd5(text.data(), static_cast<uint32_t>(text.size()));
  for (char& c : digest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return digest;
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, so setting the flag from
// another thread ends the transfer at its next progress call.
int AbortWhenSet(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

namespace {

struct BoundedBody {
  HttpResult* result;
  size_t limit;
};

// Refusing the bytes past the bound makes libcurl end the transfer with CURLE_WRITE_ERROR.
size_t BoundedWriteCallback(char* data, size_t size, size_t count, void* target) {
  auto* bounded = static_cast<BoundedBody*>(target);
  const size_t bytes = size * count;
  // With limit 100, a body of 90 and a chunk of 20, 110 exceeds the limit, so the chunk is refused
  // and the body stays at 90.
  if (bounded->result->body.size() + bytes > bounded->limit) return 0;
  bounded->result->body.append(data, bytes);
  return bytes;
}

}  // namespace

HttpResult CurlPerformPost(const std::string& url, curl_slist* headers, const std::string& body,
                           int32_t connect_timeout_ms, int32_t total_timeout_ms, const std::string& proxy,
                           const std::atomic<bool>* abort) {
  return CurlPerformPostBounded(url, headers, body, connect_timeout_ms, total_timeout_ms, proxy,
                                web_client::kMaxJsonReplyBytes, abort);
}

HttpResult CurlPerformPostBounded(const std::string& url, curl_slist* headers, const std::string& body,
                                  int32_t connect_timeout_ms, int32_t total_timeout_ms, const std::string& proxy,
                                  size_t max_reply_bytes, const std::atomic<bool>* abort) {
  (void)kCurlReady;
  // The monitor starts before the handle exists, so a failed init is reported as well.
  const RequestMonitor monitor = RequestMonitor::BeginPost(url, body);
  HttpResult result;
  ScopedCurl owner(curl_easy_init());
  CURL* curl = owner.get();
  if (!curl) {
    result.error_code = CURLE_FAILED_INIT;
    monitor.Report(result);
    return result;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  ApplyRedirectRules(curl, url);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  BoundedBody bounded{&result, max_reply_bytes};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bounded);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &BoundedWriteCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlHeaderCallback);
  // libcurl keeps this pointer without copying it; `body` is the caller's and outlives
  // curl_easy_perform.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  // An explicit size lets a body with zero bytes go out in full.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  ApplyTransportPolicy(curl, url, connect_timeout_ms != 0);
  // Set after the transport policy, so a caller's proxy is the last CURLOPT_PROXY value libcurl
  // sees.
  if (!proxy.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  if (connect_timeout_ms != 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_ms));
  // A total timeout of 0 means the policy's JSON request time.
  const long total_ms = total_timeout_ms != 0 ? static_cast<long>(total_timeout_ms)
                                              : static_cast<long>(web_client::JsonRequestTotalTime().Get().count());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, total_ms);
  if (abort) {
    // The progress callback runs only when progress is switched on, so both are set only when an
    // abort flag is given.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenSet);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
  }

  result.error_code = curl_easy_perform(curl);
  // 0 when no response arrived.
  result.http_code = static_cast<int32_t>(ResponseCode(curl));
  owner.reset();
  monitor.Report(result);
  return result;
}

HttpResult CurlPostJson(const std::string& url, const std::string& body, int32_t connect_timeout_ms,
                        int32_t total_timeout_ms) {
  curl_slist* list = nullptr;
  // An empty value makes libcurl drop its default form content type altogether.
  list = curl_slist_append(list, "Content-Type: ");
  list = curl_slist_append(list, ("Content-Length: " + std::to_string(body.size())).c_str());
  list = curl_slist_append(list, "Ual-Access-Businessid: pc_cvn");
  // Frees the list when the call returns; libcurl uses it only while the transfer runs.
  web_client::curl::CurlSlist owned(list);
  return CurlPerformPost(url, owned.get(), body, connect_timeout_ms, total_timeout_ms, "");
}

namespace {

// A download's file, and how much of the body it may take.
struct CappedFile {
  FILE* file = nullptr;
  uint64_t max_bytes = 0;
  uint64_t written = 0;
  bool over = false;  // the body went past the bound
};

// Refusing the bytes past the bound ends the transfer; nothing beyond it reaches the file.
size_t CappedFileWrite(char* data, size_t size, size_t count, void* target) {
  auto* out = static_cast<CappedFile*>(target);
  const size_t bytes = size * count;
  // Compared against the room left, not written + bytes, so the sum cannot wrap: with max 100,
  // written 95 and a chunk of 10, 10 > 5 marks the body as over.
  if (bytes > out->max_bytes - out->written) {
    out->over = true;
    return 0;
  }
  // A short write returns fewer bytes than offered, which libcurl treats as a write error.
  const size_t put = std::fwrite(data, 1, bytes, out->file);
  out->written += put;
  return put;
}

}  // namespace

HttpResult CurlDownloadFile(const std::string& url, const std::wstring& path, uint64_t max_bytes,
                            const std::atomic<bool>* abort) {
  (void)kCurlReady;
  const RequestMonitor monitor = RequestMonitor::BeginDownload(url);
  HttpResult result;
  // Checked before the file is opened, so an existing file at `path` is not truncated.
  if (abort && abort->load()) {
    // Nothing went over the network.
    result.error_code = CURLE_ABORTED_BY_CALLBACK;
    return result;
  }
  FILE* file = _wfopen(path.c_str(), L"wb");
  if (!file) {
    // Nothing went over the network, so the monitor has no transfer to report.
    result.error_code = errno;
    return result;
  }
  ScopedCurl owner(curl_easy_init());
  CURL* curl = owner.get();
  if (!curl) {
    std::fclose(file);
    result.error_code = CURLE_FAILED_INIT;
    monitor.Report(result);
    return result;
  }
  // Large receive and file buffers: a 100 MB download costs far fewer system calls.
  std::setvbuf(file, nullptr, _IOFBF, kDownloadFileBuffer);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kDownloadReceiveBuffer);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  CappedFile capped{file, max_bytes};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CappedFileWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &capped);
  // An announced length past the bound is refused before a byte of the body.
  constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<curl_off_t>::max());
  // A bound above curl_off_t's range, such as UINT64_MAX, is clamped to the largest value the
  // option accepts.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min(max_bytes, kLargest)));
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlHeaderCallback);
  ApplyTransportPolicy(curl, url, false);
  // The stall rule lets a drip of a byte a second through: the bound's own time ends it.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(web_client::DownloadTotalTime(max_bytes).count()));
  if (abort) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenSet);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
  }

  result.error_code = curl_easy_perform(curl);
  // Turns libcurl's write error from the refused chunk into a size error the caller can recognize.
  if (capped.over) result.error_code = CURLE_FILESIZE_EXCEEDED;
  // Closing flushes the 1 MiB buffer; a failure there replaces only a success.
  if (std::fclose(file) != 0 && result.error_code == CURLE_OK) result.error_code = CURLE_WRITE_ERROR;
  result.http_code = static_cast<int32_t>(ResponseCode(curl));
  owner.reset();
  // The file holds the redirect's own page, not what was asked for.
  if (result.error_code == CURLE_OK && result.http_code >= 300 && result.http_code <= 399) {
    // No redirect rules are applied to downloads, so libcurl does not follow a 3xx response and
    // writes its body to the file.
    result.error_code = kCurlRedirectNotFollowed;
  }
  monitor.Report(result);
  return result;
}

namespace {

// The file part is read from disk while it is sent: a pack of any size costs one buffer.
struct UploadSource {
  base::ScopedHandle file;
  uint64_t size = 0;

  // Reads at most 1 MiB per call. A return of 0 at end of file ends the part, and a failed
  // ReadFile aborts the transfer.
  static size_t Read(char* buffer, size_t size, size_t count, void* self) {
    auto* source = static_cast<UploadSource*>(self);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size * count, 1u << 20));
    if (!::ReadFile(source->file.get(), buffer, want, &got, nullptr)) return CURL_READFUNC_ABORT;
    return got;
  }
  // Translates libcurl's SEEK_* origins to Win32 move methods; libcurl calls this when it has to
  // send the part again from an earlier point.
  static int Seek(void* self, curl_off_t offset, int origin) {
    auto* source = static_cast<UploadSource*>(self);
    LARGE_INTEGER to;
    to.QuadPart = offset;
    const DWORD method = origin == SEEK_CUR ? FILE_CURRENT : origin == SEEK_END ? FILE_END : FILE_BEGIN;
    return ::SetFilePointerEx(source->file.get(), to, nullptr, method) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }
};

}  // namespace

HttpResult CurlUploadFile(const std::string& url, const std::wstring& path) {
  // FILE_SHARE_READ lets others read the file but not write to it while it is sent, so its size
  // stays as measured.
  return CurlUploadOpenFile(url,
                            base::ScopedHandle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)),
                            path);
}

HttpResult CurlUploadOpenFile(const std::string& url, base::ScopedHandle file, const std::wstring& path) {
  (void)kCurlReady;
  UploadSource source;
  source.file = std::move(file);
  std::string prefix;
  bool readable = false;
  LARGE_INTEGER size{};
  if (source.file && ::GetFileSizeEx(source.file.get(), &size)) {
    source.size = static_cast<uint64_t>(size.QuadPart);
    // Takes up to kUploadPrefixBytes for the monitor, then rewinds to byte 0 so Read starts at the
    // beginning.
    prefix.resize(static_cast<size_t>(std::min<uint64_t>(source.size, RequestMonitor::kUploadPrefixBytes)));
    DWORD got = 0;
    LARGE_INTEGER start{};
    // A short read or a failed rewind also leaves the file marked unreadable.
    readable = ::ReadFile(source.file.get(), prefix.data(), static_cast<DWORD>(prefix.size()), &got, nullptr) &&
               got == prefix.size() && ::SetFilePointerEx(source.file.get(), start, nullptr, FILE_BEGIN);
  }
  HttpResult result;
  // Starts even for an unreadable file, with size 0 when the size could not be read, so the
  // failure is reported.
  const RequestMonitor monitor = RequestMonitor::BeginUpload(url, prefix, source.size);
  // An empty part in place of the file would be taken for the file.
  if (!readable) {
    LOG("upload file unreadable: {}", WideToUtf8(path));
    result.error_code = CURLE_READ_ERROR;
    monitor.Report(result);
    return result;
  }
  ScopedCurl owner(curl_easy_init());
  CURL* curl = owner.get();
  if (!curl) {
    result.error_code = CURLE_FAILED_INIT;
    monitor.Report(result);
    return result;
  }
  ScopedCurlMime form_owner(curl_mime_init(curl));
  curl_mime* form = form_owner.get();
  curl_mimepart* part = curl_mime_addpart(form);
  // These two are separate form fields, sent as parts ahead of the file part, not as request
  // headers.
  curl_mime_name(part, "cache-control:");
  curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "content-type:");
  curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  // The given size tells libcurl the part's length. `source` lives on this stack until the
  // transfer ends, so no free callback is passed.
  curl_mime_data_cb(part, static_cast<curl_off_t>(source.size), &UploadSource::Read, &UploadSource::Seek, nullptr,
                    &source);
  curl_mime_filename(part, "data");
  curl_mime_type(part, "application/octet-stream");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlHeaderCallback);
  // The reply body is not kept; without a writer of our own libcurl would print it.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  ApplyTransportPolicy(curl, url, false);

  result.error_code = curl_easy_perform(curl);
  result.http_code = static_cast<int32_t>(ResponseCode(curl));
  // The easy handle is cleaned up before the form it still points to.
  owner.reset();
  form_owner.reset();
  monitor.Report(result);
  return result;
}

namespace web_client::curl {

// Stops at the first failed append and keeps the headers added so far; the map sends them sorted
// by name.
CurlSlist MakeCurlSlist(const std::map<std::string, std::string>& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    curl_slist* grown = curl_slist_append(list, (name + ": " + value).c_str());
    if (!grown) break;
    list = grown;
  }
  return CurlSlist(list);
}

const std::string& DefaultSigningKey() {
  static const std::string key = CORVANE_SIGNING_KEY;
  return key;
}

// The default signer is Sign; a null signer makes Post skip signing.
CurlClient::CurlClient() : signing_key(DefaultSigningKey()), signer(&CurlClient::Sign) {}

void CurlClient::Sign(CurlClient& client) {
  client.headers["Ual-Access-Nonce"] = std::to_string(client.nonce);
  client.headers["Ual-Access-Timestamp"] = std::to_string(client.timestamp);
  client.headers["Ual-Access-Signature"] =
      MakeRequestSignature(client.body, client.signing_key, client.timestamp, client.nonce);
  client.headers["Ual-Access-Guid"] = report_port::DeviceId();
}

void CurlClient::Post(HttpResult& result) {
  // Milliseconds since the epoch, in the same form Sign writes to its header and hashes.
  timestamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  // Any value from 0 to RAND_MAX.
  nonce = std::rand();
  if (signer) signer(*this);
  LOG("tarvo url {} proxy_ {}", url, proxy);
  // Set after the signer runs, so these three values replace any the signer or the caller placed
  // under the same names.
  headers["Content-Type"] = "application/json";
  headers["Content-Length"] = std::to_string(body.size());
  headers["Ual-Access-Businessid"] = business_id;
  CurlSlist list = MakeCurlSlist(headers);
  // The whole result is replaced, headers and body included.
  result = CurlPerformPost(url, list.get(), body, connect_timeout_ms, total_timeout_ms, proxy, abort);
}

}  // namespace web_client::curl

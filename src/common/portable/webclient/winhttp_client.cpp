#include "portable/webclient/winhttp_client.h"

#include <winhttp.h>
#include <wincrypt.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/detached_thread.h"
#include "base/held_chain.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "log/logger.h"
#include "portable/webclient/proxy_choice.h"
#include "portable/webclient/request_monitor.h"
#include "portable/webclient/server_trust.h"
#include "portable/webclient/transfer_policy.h"

namespace {

constexpr wchar_t kUserAgent[] = L"corvane_install";
constexpr int kAttempts = 3;
constexpr size_t kInitialBuffer = 10240;
constexpr size_t kProxyTextChars = 260;
// A download's body passes through one buffer of this size on its way to the file.
constexpr DWORD kStreamBuffer = 64 * 1024;

using Handle = base::ScopedResource<HINTERNET, WinHttpSessionTraits>;

// The file a download's reply goes to, made at the reply's first byte. It is made new in its
// folder, held, after whatever stood at its name went as itself: a link planted at the name in a
// folder others may add to is never written through. Shared with a request its caller may
// abandon: once discarded, what was written is gone and nothing more is written.
class ReplyFile {
 public:
  explicit ReplyFile(std::wstring path) : path_(std::move(path)) {}

  // 0, or the Windows error that kept the bytes from the disk.
  DWORD Write(const char* data, size_t size) {
    std::lock_guard lock(mutex_);
    if (discarded_) return ERROR_WINHTTP_OPERATION_CANCELLED;
    if (!file_) {
      std::wstring name;
      if (const DWORD error = folder_.OpenFolderOf(path_, &name); error != ERROR_SUCCESS) return error;
      if (!folder_.RemoveFile(name)) return ERROR_CANT_ACCESS_FILE;
      file_ = folder_.CreateNewFile(name, GENERIC_WRITE | DELETE, 0);
      if (!file_) return ::GetLastError();
    }
    return WriteAllBytes(file_.get(), std::string_view(data, size));
  }

  // Flushes and closes what was written; 0 (also when nothing was), or the Windows error.
  DWORD Close() {
    std::lock_guard lock(mutex_);
    if (!file_) return ERROR_SUCCESS;
    const DWORD error = ::FlushFileBuffers(file_.get()) ? ERROR_SUCCESS : ::GetLastError();
    file_.reset();
    folder_.Release();
    return error;
  }

  void Discard() {
    std::lock_guard lock(mutex_);
    discarded_ = true;
    if (file_ && !base::RemoveHeldEntry(file_.get())) {
      LOG("winhttp partial download not removed: {} error {}", WideToUtf8(path_), ::GetLastError());
    }
    file_.reset();
    folder_.Release();
  }

 private:
  std::mutex mutex_;
  const std::wstring path_;
  base::HeldFolderChain folder_;
  base::ScopedHandle file_;
  bool discarded_ = false;
};

DWORD ReadUserProxySettings(UserProxySettings& settings) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return ::GetLastError();
  auto take = [](LPWSTR text, std::wstring& into) {
    if (!text) return;
    into = text;
    ::GlobalFree(text);
  };
  take(config.lpszAutoConfigUrl, settings.auto_config_url);
  take(config.lpszProxy, settings.proxy);
  take(config.lpszProxyBypass, settings.bypass);
  return ERROR_SUCCESS;
}

// WinHTTP's own error for a certificate the client refused, so callers see the usual codes.
DWORD RefusalError(DWORD chain_error) {
  switch (chain_error) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return ERROR_WINHTTP_SECURE_CERT_CN_INVALID;
    case static_cast<DWORD>(CERT_E_EXPIRED):
    case static_cast<DWORD>(CERT_E_VALIDITYPERIODNESTING):
      return ERROR_WINHTTP_SECURE_CERT_DATE_INVALID;
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_UNTRUSTEDCA):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return ERROR_WINHTTP_SECURE_INVALID_CA;
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE;
    case static_cast<DWORD>(CERT_E_REVOKED):
      return ERROR_WINHTTP_SECURE_CERT_REVOKED;
    default:
      return ERROR_WINHTTP_SECURE_INVALID_CERT;
  }
}

// The host of the URL the request now goes to: a redirect WinHTTP followed changes it.
std::wstring CurrentHost(HINTERNET request, const std::wstring& fallback) {
  DWORD size = 0;
  ::WinHttpQueryOption(request, WINHTTP_OPTION_URL, nullptr, &size);
  if (size == 0) return fallback;
  std::wstring url(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_URL, url.data(), &size)) return fallback;
  url.resize(size / sizeof(wchar_t));
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || !parts.lpszHostName || parts.dwHostNameLength == 0) {
    return fallback;
  }
  return std::wstring(parts.lpszHostName, parts.dwHostNameLength);
}

std::wstring QueryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return L"";
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return L"";
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

bool IsCharsetChar(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'_';
}



// The system's ANSI code page; UTF-8 goes through Utf8ToWide.
std::wstring AnsiToWide(const std::string& bytes) {
  if (bytes.empty()) return L"";
  const int size = static_cast<int>(bytes.size());
  const int count = ::MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, bytes.data(), size, nullptr, 0);
  if (count <= 0) return L"";
  std::wstring text(static_cast<size_t>(count), L'\0');
  ::MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, bytes.data(), size, text.data(), count);
  return text;
}

int32_t StatusNumber(const std::wstring& text) {
  try {
    return static_cast<int32_t>(std::stol(text));
  } catch (const std::exception&) {
    return 404;
  }
}

}  // namespace

std::wstring FindReplyCharset(const std::wstring& headers) {
  static constexpr wchar_t kKey[] = L"charset=";
  constexpr size_t kKeyLength = std::size(kKey) - 1;
  for (size_t at = 0; at + kKeyLength < headers.size(); ++at) {
    size_t i = 0;
    while (i < kKeyLength && ::towlower(headers[at + i]) == kKey[i]) ++i;
    if (i != kKeyLength) continue;
    size_t end = at + kKeyLength;
    while (end < headers.size() && IsCharsetChar(headers[end])) ++end;
    if (end > at + kKeyLength) return headers.substr(at + kKeyLength, end - at - kKeyLength);
  }
  return L"";
}

WinHttpCancel::WinHttpCancel() : state_(std::make_shared<State>()) {}

void WinHttpCancel::Cancel() {
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    if (state_->request) ::WinHttpCloseHandle(std::exchange(state_->request, nullptr));
  }
  state_->changed.notify_all();
}

bool WinHttpCancel::cancelled() const { return state_->IsCancelled(); }

bool WinHttpCancel::State::IsCancelled() {
  std::lock_guard lock(mutex);
  return cancelled;
}

bool WinHttpCancel::State::Attach(void* handle) {
  std::lock_guard lock(mutex);
  if (cancelled) return false;
  request = handle;
  return true;
}

bool WinHttpCancel::State::Detach() {
  std::lock_guard lock(mutex);
  if (!request) return false;
  request = nullptr;
  return true;
}

WinHttpClient::WinHttpClient(std::wstring url, WinHttpProgress progress, WinHttpCancel* cancel)
    : url_(std::move(url)), progress_(std::move(progress)), cancel_(cancel ? cancel->state() : nullptr) {}

WinHttpClient::~WinHttpClient() = default;

void WinHttpSessionTraits::Close(void* handle) noexcept { ::WinHttpCloseHandle(handle); }

std::wstring WinHttpClient::WinHttpStatusText() const { return status_text_.empty() ? L"404" : status_text_; }

void WinHttpClient::Request(bool text_mode, const std::wstring& method) {
  if (url_.empty()) {
    last_error_ = ERROR_PATH_NOT_FOUND;
    return;
  }
  if (cancel_ && cancel_->IsCancelled()) {
    last_error_ = ERROR_WINHTTP_OPERATION_CANCELLED;
    return;
  }
  if (total_time.count() > 0) deadline_ = std::chrono::steady_clock::now() + total_time;
  if (!session_) {
    // Elevated, the machine's setting as libcurl's transfers read it (the same rule, one
    // reading); otherwise WinHTTP's own default, which is that setting too.
    if (const std::optional<web_client::MachineProxySetting> machine = web_client::ElevatedProxySetting()) {
      const bool named = !machine->proxy.empty();
      session_.reset(::WinHttpOpen(kUserAgent, named ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                   named ? machine->proxy.c_str() : WINHTTP_NO_PROXY_NAME,
                                   named && !machine->bypass.empty() ? machine->bypass.c_str()
                                                                     : WINHTTP_NO_PROXY_BYPASS,
                                   0));
    } else {
      session_.reset(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session_) {
      RecordError();
      return;
    }
  }
  ::WinHttpSetTimeouts(session_.get(), resolve_timeout_ms, connect_timeout_ms, send_timeout_ms, receive_timeout_ms);

  wchar_t host[kProxyTextChars] = {};
  wchar_t path[1300] = {};
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.lpszHostName = host;
  parts.dwHostNameLength = static_cast<DWORD>(std::size(host));
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = static_cast<DWORD>(std::size(path));
  // The query rides with the path: WinHttpCrackUrl puts it in its own field otherwise.
  std::wstring extra(1300, L'\0');
  parts.lpszExtraInfo = extra.data();
  parts.dwExtraInfoLength = static_cast<DWORD>(extra.size());
  // Failures before anything is sent keep their cause: a caller must be able to tell an
  // unusable URL or an unreachable host from a server's own 404.
  auto record_or = [this](DWORD fallback) {
    const DWORD error = ::GetLastError();
    last_error_ = error != 0 ? error : fallback;
  };
  if (!::WinHttpCrackUrl(url_.c_str(), 0, 0, &parts)) {
    record_or(ERROR_WINHTTP_INVALID_URL);
    return;
  }
  host_ = host;
  const std::wstring object = std::wstring(path) + extra.c_str();
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  secure_ = secure;

  Handle connection(::WinHttpConnect(session_.get(), host, parts.nPort, 0));
  if (!connection) {
    record_or(ERROR_WINHTTP_CANNOT_CONNECT);
    return;
  }
  Handle request(::WinHttpOpenRequest(connection.get(), method.c_str(), object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) {
    record_or(ERROR_WINHTTP_INTERNAL_ERROR);
    return;
  }
  // The wait for the reply's headers has a limit of its own, which some WinHTTP versions leave
  // unbounded: hold it to the receive limit so a server that never answers cannot hang us.
  DWORD response_timeout = static_cast<DWORD>(receive_timeout_ms);
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout, sizeof(response_timeout));
  ::WinHttpSetTimeouts(request.get(), resolve_timeout_ms, connect_timeout_ms, send_timeout_ms, receive_timeout_ms);
  // WinHTTP's own check stays: it keeps the request from reaching a server the system does not
  // vouch for at all. It also trusts the current user's roots, so the client judges the chain
  // itself as well (ServerTrusted), in the callback WinHTTP makes once the connection is secured
  // and before any byte of the request goes out. Only where the admin named a bundle is
  // WinHTTP's unknown-authority verdict left to the client's own check, which knows the bundle.
  if (secure) {
    if (::WinHttpSetStatusCallback(request.get(), &WinHttpClient::OnStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      record_or(ERROR_WINHTTP_INTERNAL_ERROR);
      LOG("winhttp status callback not set: {}", last_error_);
      return;
    }
    DWORD_PTR context = Context();
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
      record_or(ERROR_WINHTTP_INTERNAL_ERROR);
      LOG("winhttp callback context not set: {}", last_error_);
      return;
    }
    bundle_path_ = web_client::CaBundleSetting();
    if (!bundle_path_.empty()) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags))) {
        LOG("winhttp security flags not set: {}", ::GetLastError());
      }
    }
  }
  // The extra headers stay on the request handle for every attempt; adding them again would
  // merge each value with itself.
  if (!extra_headers_.empty() &&
      !::WinHttpAddRequestHeaders(request.get(), extra_headers_.c_str(), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) {
    RecordError();
  }
  // From here a stop on another thread closes the request, which ends the call under way.
  if (cancel_ && !cancel_->Attach(request.get())) {
    last_error_ = ERROR_WINHTTP_OPERATION_CANCELLED;
    return;
  }
  const DWORD header_error = last_error_;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Errors of an earlier failed attempt do not taint a later one that gets its answer.
    last_error_ = header_error;
    if (Attempt(request.get(), text_mode)) break;
    if (refused_ || (cancel_ && cancel_->IsCancelled())) break;
  }
  if (request_closed_) {
    (void)request.release();  // closed when its server was refused
  } else if (cancel_ && !cancel_->Detach()) {
    (void)request.release();  // already closed by Cancel
  }
  if (cancel_ && cancel_->IsCancelled()) {
    // Whatever arrived before the close is no whole reply.
    last_error_ = ERROR_WINHTTP_OPERATION_CANCELLED;
    response_.clear();
    response_text_.clear();
    status_text_.clear();
  }
}

bool WinHttpClient::Attempt(void* request, bool text_mode) {
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    LOG("winhttp request to {} given up: its total time has passed", WideToUtf8(host_));
    last_error_ = ERROR_WINHTTP_TIMEOUT;
    return true;
  }
  ++send_count_;
  judged_ = false;
  const bool sent =
      ::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, Context());
  // A refused server's request was closed in the callback: nothing more is done with it.
  if (refused_) return false;
  if (!sent) {
    RecordError();
    if (!SendThroughUserProxy(request) || refused_) return false;
  }
  if (!Judged()) return false;
  if (!request_body_.empty()) {
    DWORD written = 0;
    if (!::WinHttpWriteData(request, request_body_.data(), static_cast<DWORD>(request_body_.size()), &written)) {
      RecordError();
    }
  }
  // A redirect WinHTTP follows is sent from here, and judged in the callback like the first.
  if (!::WinHttpReceiveResponse(request, nullptr)) {
    if (!refused_) RecordError();
    return false;
  }
  if (refused_ || !Judged()) return false;

  response_headers_ = QueryText(request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  if (std::wstring charset = FindReplyCharset(response_headers_); !charset.empty()) charset_ = std::move(charset);
  // WinHTTP matches the header's name in any letter case and parses the number itself: as 64
  // bits where the system can, else as 32.
  ULONGLONG length64 = 0;
  DWORD size64 = sizeof(length64);
  DWORD length = 0;
  DWORD length_size = sizeof(length);
  if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER64,
                            WINHTTP_HEADER_NAME_BY_INDEX, &length64, &size64, WINHTTP_NO_HEADER_INDEX) &&
      size64 == sizeof(length64)) {
    content_length_ = length64;
  } else if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &length, &length_size, WINHTTP_NO_HEADER_INDEX)) {
    content_length_ = length;
  }
  status_text_ = QueryText(request, WINHTTP_QUERY_STATUS_CODE);
  ReadBody(request);
  if (text_mode) DecodeText();
  return true;
}

bool WinHttpClient::SendThroughUserProxy(void* request) {
  // Elevated, the user's settings could send the elevated process's requests through a proxy
  // of the user's choosing: only the machine's WinHTTP setting (the session's) is used, so the
  // next attempt simply sends again.
  if (web_client::ProxySeams::Elevated().Get()()) return false;
  UserProxySettings config;
  if (const DWORD error = WinHttpSeams::UserProxy().Get()(config); error != ERROR_SUCCESS) {
    last_error_ = error;
    return false;
  }
  if (!config.auto_config_url.empty()) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP;
    options.lpszAutoConfigUrl = config.auto_config_url.c_str();
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!::WinHttpGetProxyForUrl(session_.get(), url_.c_str(), &options, &info)) {
      RecordError();
      return false;
    }
    ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info));
    if (info.lpszProxy) ::GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) ::GlobalFree(info.lpszProxyBypass);
    ++send_count_;
    const bool sent = ::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                           static_cast<DWORD>(request_body_.size()), Context());
    if (!sent) RecordError();
    return sent;
  }
  if (!config.proxy.empty()) {
    wchar_t proxy[kProxyTextChars] = {};
    wchar_t bypass[kProxyTextChars] = {};
    wcsncpy(proxy, config.proxy.c_str(), kProxyTextChars - 1);
    wcsncpy(bypass, config.bypass.c_str(), kProxyTextChars - 1);
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxy;
    info.lpszProxyBypass = config.bypass.empty() ? nullptr : bypass;
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info))) RecordError();
  }
  return false;  // the next attempt sends through it
}

void CALLBACK WinHttpClient::OnStatus(void* handle, DWORD_PTR context, DWORD status, void*, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* self = reinterpret_cast<WinHttpClient*>(context);
  if (!self->secure_) return;
  WinHttpSeams::Judging().Get()();
  if (self->ServerTrusted(handle)) {
    self->judged_ = true;
    return;
  }
  // Closing the request in this callback is how WinHTTP lets it end the send before the
  // request's first byte. A cancel may have closed it already: it is taken back from the cancel
  // first, so that it is closed once.
  self->request_closed_ = true;
  if (self->cancel_ && !self->cancel_->Detach()) return;
  ::WinHttpCloseHandle(handle);
}

bool WinHttpClient::Judged() {
  if (!secure_ || judged_) return true;
  // A system that never made the callback sent the request unjudged: no reply of it is taken.
  LOG("winhttp request to {} sent without its server judged", WideToUtf8(host_));
  last_error_ = ERROR_WINHTTP_SECURE_FAILURE;
  refused_ = true;
  return false;
}

bool WinHttpClient::ServerTrusted(void* request) {
  if (!secure_) return true;
  const std::wstring host = CurrentHost(request, host_);
  DWORD error = ERROR_SUCCESS;
  const CERT_CONTEXT* server = nullptr;
  DWORD size = sizeof(server);
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server) {
    error = ::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : static_cast<DWORD>(ERROR_WINHTTP_SECURE_FAILURE);
  } else {
    web_client::ScopedCertStore roots;
    error = web_client::OpenTrustedRoots(bundle_path_, roots);
    if (error == ERROR_SUCCESS) error = web_client::VerifyServerChain(server, host, roots.get());
    ::CertFreeCertificateContext(server);
  }
  if (error == ERROR_SUCCESS) return true;
  LOG("winhttp server certificate refused for {}: 0x{:08X}", WideToUtf8(host), static_cast<uint32_t>(error));
  last_error_ = RefusalError(error);
  refused_ = true;
  return false;
}

DWORD WinHttpClient::NextBodyBytes(void* request, uint64_t held) {
  DWORD available = 0;
  const bool cancelled = cancel_ && cancel_->IsCancelled();
  if (!cancelled && !::WinHttpQueryDataAvailable(request, &available)) {
    RecordError();
    available = 0;
  }
  if (progress_ && content_length_ != 0) progress_(static_cast<double>(held) * 100.0 / content_length_);
  return available;
}

void WinHttpClient::ReadBody(void* request) {
  if (sink_) {
    StreamBody(request);
    return;
  }
  std::string buffer(kInitialBuffer, '\0');
  size_t held = 0;
  while (const DWORD available = NextBodyBytes(request, held)) {
    if (!WithinReplyBounds(request, held, available)) break;
    if (held + available > buffer.size()) {
      size_t capacity = buffer.size();
      while (held + available > capacity) capacity *= 2;
      buffer.resize(capacity);
    }
    DWORD read = 0;
    if (!::WinHttpReadData(request, buffer.data() + held, available, &read)) {
      RecordError();
      break;
    }
    held += read;
  }
  buffer.resize(held);
  response_ = std::move(buffer);
}

bool WinHttpClient::WithinReplyBounds(void* request, size_t held, size_t available) {
  if (available > max_response_bytes || held > max_response_bytes - available) {
    LOG("winhttp reply from {} refused: longer than {} bytes", WideToUtf8(host_), max_response_bytes);
    last_error_ = ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW;
    return false;
  }
  return WithinTotalTime(request, held);
}

bool WinHttpClient::WithinTotalTime(void* request, uint64_t held) {
  if (!deadline_) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    LOG("winhttp reply from {} cut off after {} bytes: its total time has passed", WideToUtf8(host_), held);
    last_error_ = ERROR_WINHTTP_TIMEOUT;
    return false;
  }
  // A server that holds the rest back is waited for no longer than the time that is left.
  const int wait_ms = static_cast<int>(std::min<int64_t>(receive_timeout_ms, std::max<int64_t>(left.count(), 1)));
  ::WinHttpSetTimeouts(request, resolve_timeout_ms, connect_timeout_ms, send_timeout_ms, wait_ms);
  return true;
}

void WinHttpClient::StreamBody(void* request) {
  // Announced longer than allowed: not a byte of it is read.
  if (content_length_ > max_body_bytes_) {
    LOG("winhttp reply of {} bytes refused, at most {} allowed", content_length_, max_body_bytes_);
    last_error_ = ERROR_FILE_TOO_LARGE;
    return;
  }
  std::string buffer(kStreamBuffer, '\0');
  uint64_t held = 0;
  while (const DWORD available = NextBodyBytes(request, held)) {
    // Bytes waiting past the bound: the body is longer than allowed, whatever it announced.
    if (available > max_body_bytes_ - held) {
      LOG("winhttp reply longer than the {} bytes allowed", max_body_bytes_);
      last_error_ = ERROR_FILE_TOO_LARGE;
      break;
    }
    if (!WithinTotalTime(request, held)) break;
    DWORD read = 0;
    if (!::WinHttpReadData(request, buffer.data(), std::min(available, kStreamBuffer), &read)) {
      RecordError();
      break;
    }
    if (read == 0) break;
    if (const DWORD error = sink_(buffer.data(), read); error != ERROR_SUCCESS) {
      LOG("winhttp reply not written: error {}", error);
      last_error_ = error;
      break;
    }
    held += read;
  }
}

void WinHttpClient::DecodeText() {
  const bool utf8 = charset_.size() >= 5 && ::CompareStringOrdinal(charset_.c_str(), 5, L"utf-8", 5, TRUE) == CSTR_EQUAL;
  response_text_ = utf8 ? Utf8ToWide(response_) : AnsiToWide(response_);
  if (response_text_.empty()) response_text_ = AnsiToWide(response_);
}

namespace {

// A download that its cancel can leave: the request runs on a thread of its own, and the caller
// waits until it has ended or the cancel came. Closing the request handle does not end a
// blocked call on every system (it runs on to its time-out); the call left behind owns what it
// uses, and once the caller has gone it calls no progress of the caller's and writes nothing
// (the caller discards the file it shares with the body's sink).
class AbandonableDownload : public std::enable_shared_from_this<AbandonableDownload> {
 public:
  AbandonableDownload(const std::wstring& url, WinHttpProgress progress, WinHttpCancel* cancel, WinHttpBodySink sink,
                      uint64_t max_bytes)
      : progress_(std::move(progress)),
        state_(cancel->state()),
        client_(url, [this](double percent) { Progress(percent); }, cancel) {
    client_.SetBodySink(std::move(sink), max_bytes);
    client_.total_time = web_client::DownloadTotalTime(max_bytes);
  }

  // False when cancelled before the request ended; the client is then not to be read.
  bool Run() {
    if (base::StartDetached([self = shared_from_this()] { self->Request(); }) != 0) Request();
    {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [this] { return done_ || state_->cancelled; });
      if (done_) return true;
    }
    // From here on the caller's progress is never called: it may be gone.
    std::lock_guard lock(progress_mutex_);
    progress_ = nullptr;
    return false;
  }

  const WinHttpClient& client() const { return client_; }

 private:
  void Request() {
    client_.Request(false, L"GET");
    {
      std::lock_guard lock(state_->mutex);
      done_ = true;
    }
    state_->changed.notify_all();
  }

  void Progress(double percent) {
    std::lock_guard lock(progress_mutex_);
    if (progress_) progress_(percent);
  }

  std::mutex progress_mutex_;
  WinHttpProgress progress_;
  std::shared_ptr<WinHttpCancel::State> state_;
  bool done_ = false;  // under the cancel state's mutex
  WinHttpClient client_;
};

}  // namespace

HttpResult WinHttpDownloadFileW(const std::wstring& url, const std::wstring& path, uint64_t max_bytes,
                                WinHttpProgress progress, WinHttpCancel* cancel) {
  const RequestMonitor monitor = RequestMonitor::BeginDownload(WideToUtf8(url));
  auto file = std::make_shared<ReplyFile>(path);
  WinHttpBodySink sink = [file](const char* data, size_t size) { return file->Write(data, size); };
  std::shared_ptr<AbandonableDownload> download;
  std::optional<WinHttpClient> inline_client;
  if (cancel) {
    download = std::make_shared<AbandonableDownload>(url, std::move(progress), cancel, std::move(sink), max_bytes);
    if (!download->Run()) {
      file->Discard();
      HttpResult result;
      result.error_code = ERROR_WINHTTP_OPERATION_CANCELLED;
      monitor.Report(result);
      return result;
    }
  } else {
    inline_client.emplace(url, std::move(progress));
    inline_client->SetBodySink(std::move(sink), max_bytes);
    inline_client->total_time = web_client::DownloadTotalTime(max_bytes);
    inline_client->Request(false, L"GET");
  }
  const WinHttpClient& client = download ? download->client() : *inline_client;
  HttpResult result;
  result.headers = WideToUtf8(client.response_headers());
  result.http_code = StatusNumber(client.WinHttpStatusText());
  result.error_code = static_cast<int32_t>(client.last_error());
  if (result.error_code != 0) {
    // A body cut short, refused for its size or not written whole is no file.
    file->Discard();
  } else if (const DWORD write_error = file->Close(); write_error != ERROR_SUCCESS) {
    // A download that did not reach the disk is no download, whatever the server said.
    LOG("winhttp download not written: {} error {}", WideToUtf8(path), write_error);
    result.error_code = static_cast<int32_t>(write_error);
    file->Discard();
  }
  // A redirect WinHTTP would not follow (to plain HTTP, or without a target) is no download.
  if (result.error_code == 0 && result.http_code >= 300 && result.http_code <= 399) {
    result.error_code = ERROR_WINHTTP_REDIRECT_FAILED;
  }
  monitor.Report(result);
  return result;
}

HttpResult WinHttpDownloadFile(const std::string& url, const std::wstring& path, uint64_t max_bytes,
                               WinHttpProgress progress, WinHttpCancel* cancel) {
  return WinHttpDownloadFileW(Utf8ToWide(url), path, max_bytes, std::move(progress), cancel);
}

base::Seam<std::function<void()>>& WinHttpSeams::Judging() {
  static base::Seam<std::function<void()>> seam{std::function<void()>([] {})};
  return seam;
}

base::Seam<std::function<DWORD(UserProxySettings&)>>& WinHttpSeams::UserProxy() {
  static base::Seam<std::function<DWORD(UserProxySettings&)>> seam{
      std::function<DWORD(UserProxySettings&)>(&ReadUserProxySettings)};
  return seam;
}

HttpResult WinHttpPostJson(const std::string& url, const std::string& body, const std::string& content_type) {
  const RequestMonitor monitor = RequestMonitor::BeginPost(url, body);
  WinHttpClient client(Utf8ToWide(url), nullptr);
  client.max_response_bytes = web_client::kMaxJsonReplyBytes;
  client.total_time = web_client::JsonRequestTotalTime().Get();
  client.SetRequestBody(body);
  client.SetExtraHeaders(L"Content-Length: " + std::to_wstring(body.size()) + L"\r\nContent-Type: " +
                         Utf8ToWide(content_type) + L"\r\nUal-Access-Businessid: pc_cvn\r\n");
  client.Request(true, L"POST");
  HttpResult result;
  result.http_code = StatusNumber(client.WinHttpStatusText());
  result.body = WideToUtf8(client.response_text());
  result.headers = WideToUtf8(client.response_headers());
  result.error_code = static_cast<int32_t>(client.last_error());
  monitor.Report(result);
  return result;
}

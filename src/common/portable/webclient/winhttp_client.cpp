#include "portable/webclient/winhttp_client.h"

#include <winhttp.h>

#include <cstdio>
#include <cwchar>

#include "base/system_helpers.h"
#include "log/logger.h"
#include "portable/webclient/atl_regex.h"
#include "portable/webclient/request_monitor.h"

namespace {

constexpr wchar_t kUserAgent[] = L"corvane_install";
constexpr int kAttempts = 3;
constexpr size_t kInitialBuffer = 10240;
constexpr size_t kProxyTextChars = 260;

struct HandleCloser {
  void operator()(void* handle) const {
    if (handle) ::WinHttpCloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

void FreeProxyConfig(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config) {
  if (config.lpszAutoConfigUrl) ::GlobalFree(config.lpszAutoConfigUrl);
  if (config.lpszProxy) ::GlobalFree(config.lpszProxy);
  if (config.lpszProxyBypass) ::GlobalFree(config.lpszProxyBypass);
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

WinHttpClient::WinHttpClient(std::wstring url, WinHttpProgress progress)
    : url_(std::move(url)), progress_(std::move(progress)) {}

WinHttpClient::~WinHttpClient() {
  if (session_) ::WinHttpCloseHandle(session_);
}

std::wstring WinHttpClient::WinHttpStatusText() const { return status_text_.empty() ? L"404" : status_text_; }

void WinHttpClient::Request(bool text_mode, const std::wstring& method) {
  if (url_.empty()) {
    last_error_ = ERROR_PATH_NOT_FOUND;
    return;
  }
  if (!session_) {
    session_ = ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session_) {
      RecordError();
      return;
    }
  }
  ::WinHttpSetTimeouts(session_, resolve_timeout_ms, connect_timeout_ms, send_timeout_ms, receive_timeout_ms);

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
  if (!::WinHttpCrackUrl(url_.c_str(), 0, 0, &parts)) return;
  host_ = host;
  const std::wstring object = std::wstring(path) + extra.c_str();
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  Handle connection(::WinHttpConnect(session_, host, parts.nPort, 0));
  if (!connection) return;
  Handle request(::WinHttpOpenRequest(connection.get(), method.c_str(), object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return;
  // The wait for the reply's headers has a limit of its own, which some WinHTTP versions leave
  // unbounded: hold it to the receive limit so a server that never answers cannot hang us.
  DWORD response_timeout = static_cast<DWORD>(receive_timeout_ms);
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout, sizeof(response_timeout));
  ::WinHttpSetTimeouts(request.get(), resolve_timeout_ms, connect_timeout_ms, send_timeout_ms, receive_timeout_ms);
  // No certificate-error flags are set: an HTTPS peer the Windows store does not vouch for
  // is refused.

  // The extra headers stay on the request handle for every attempt; adding them again would
  // merge each value with itself.
  if (!extra_headers_.empty() &&
      !::WinHttpAddRequestHeaders(request.get(), extra_headers_.c_str(), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) {
    RecordError();
  }
  const DWORD header_error = last_error_;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Errors of an earlier failed attempt do not taint a later one that gets its answer.
    last_error_ = header_error;
    if (Attempt(request.get(), text_mode)) break;
  }
}

bool WinHttpClient::Attempt(void* request, bool text_mode) {
  ++send_count_;
  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    RecordError();
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
      RecordError();
      return false;
    }
    bool sent = false;
    if (config.lpszAutoConfigUrl) {
      WINHTTP_AUTOPROXY_OPTIONS options{};
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP;
      options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
      options.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO info{};
      if (!::WinHttpGetProxyForUrl(session_, url_.c_str(), &options, &info)) {
        RecordError();
        FreeProxyConfig(config);
        return false;
      }
      ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info));
      if (info.lpszProxy) ::GlobalFree(info.lpszProxy);
      if (info.lpszProxyBypass) ::GlobalFree(info.lpszProxyBypass);
      ++send_count_;
      sent = ::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                  static_cast<DWORD>(request_body_.size()), 0);
      if (!sent) RecordError();
    } else if (config.lpszProxy) {
      wchar_t proxy[kProxyTextChars] = {};
      wchar_t bypass[kProxyTextChars] = {};
      wcsncpy(proxy, config.lpszProxy, kProxyTextChars - 1);
      if (config.lpszProxyBypass) wcsncpy(bypass, config.lpszProxyBypass, kProxyTextChars - 1);
      WINHTTP_PROXY_INFO info{};
      info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.lpszProxy = proxy;
      info.lpszProxyBypass = config.lpszProxyBypass ? bypass : nullptr;
      if (!::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info))) RecordError();
    }
    FreeProxyConfig(config);
    if (!sent) return false;
  }

  if (!request_body_.empty()) {
    DWORD written = 0;
    if (!::WinHttpWriteData(request, request_body_.data(), static_cast<DWORD>(request_body_.size()), &written)) {
      RecordError();
    }
  }
  if (!::WinHttpReceiveResponse(request, nullptr)) {
    RecordError();
    return false;
  }

  response_headers_ = QueryText(request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  if (auto found = AtlRegexGroups(L"charset={[A-Za-z0-9\\-_]+}", response_headers_); !found.empty()) {
    charset_ = found.front();
  }
  if (auto found = AtlRegexGroups(L"Content-Length: {[0-9]+}", response_headers_); !found.empty()) {
    try {
      content_length_ = std::stoull(found.front());
    } catch (const std::exception&) {
      // A number too long to hold: no progress rather than a wrong one.
    }
  }
  status_text_ = QueryText(request, WINHTTP_QUERY_STATUS_CODE);
  ReadBody(request);
  if (text_mode) DecodeText();
  return true;
}

void WinHttpClient::ReadBody(void* request) {
  std::string buffer(kInitialBuffer, '\0');
  size_t held = 0;
  auto report = [&] {
    if (progress_ && content_length_ != 0) progress_(static_cast<double>(held) * 100.0 / content_length_);
  };
  for (;;) {
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request, &available)) {
      RecordError();
      available = 0;
    }
    report();
    if (available == 0) break;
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
  report();
  buffer.resize(held);
  response_ = std::move(buffer);
}

void WinHttpClient::DecodeText() {
  const bool utf8 = charset_.size() >= 5 && ::CompareStringOrdinal(charset_.c_str(), 5, L"utf-8", 5, TRUE) == CSTR_EQUAL;
  response_text_ = utf8 ? Utf8ToWide(response_) : AnsiToWide(response_);
  if (response_text_.empty()) response_text_ = AnsiToWide(response_);
}

HttpResult WinHttpDownloadFileW(const std::wstring& url, const std::wstring& path, WinHttpProgress progress) {
  const RequestMonitor monitor = RequestMonitor::BeginDownload(WideToUtf8(url));
  WinHttpClient client(url, std::move(progress));
  client.Request(false, L"GET");
  HttpResult result;
  result.headers = WideToUtf8(client.response_headers());
  result.http_code = StatusNumber(client.WinHttpStatusText());
  if (!client.response_bytes().empty()) {
    if (FILE* file = _wfopen(path.c_str(), L"wb")) {
      std::fwrite(client.response_bytes().data(), 1, client.response_bytes().size(), file);
      std::fclose(file);
    }
  }
  result.error_code = static_cast<int32_t>(client.last_error());
  // A redirect WinHTTP would not follow (to plain HTTP, or without a target) is no download.
  if (result.error_code == 0 && result.http_code >= 300 && result.http_code <= 399) {
    result.error_code = ERROR_WINHTTP_REDIRECT_FAILED;
  }
  monitor.Report(result);
  return result;
}

HttpResult WinHttpDownloadFile(const std::string& url, const std::wstring& path, WinHttpProgress progress) {
  return WinHttpDownloadFileW(Utf8ToWide(url), path, std::move(progress));
}

HttpResult WinHttpPostJson(const std::string& url, const std::string& body, const std::string& content_type) {
  const RequestMonitor monitor = RequestMonitor::BeginPost(url, body);
  WinHttpClient client(Utf8ToWide(url), nullptr);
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

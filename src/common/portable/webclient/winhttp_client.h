#pragma once
// The second HTTP client, over the Windows HTTP service and so the machine's proxy settings:
// callers try it once when a libcurl transfer fails. HTTPS peers are verified by the client
// itself against the roots libcurl's transfers trust (the local machine's store plus the
// admin's bundle), never the current user's, before any byte of the request is sent. Elevated,
// it never uses the user's proxy settings.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/scoped_handle.h"
#include "base/seam.h"
#include "portable/webclient/http_result.h"

// Closes a WinHTTP session, connection or request handle.
struct WinHttpSessionTraits {
  static void* Invalid() noexcept { return nullptr; }
  static bool IsValid(void* h) noexcept { return h != nullptr; }
  static void Close(void* h) noexcept;
};

using WinHttpProgress = std::function<void(double percent)>;
// Takes a download's body as it arrives, in place of the response buffer: 0, or the Windows
// error that ends the read.
using WinHttpBodySink = std::function<DWORD(const char* data, size_t size)>;

// The current user's proxy settings: an automatic-configuration script, or a named proxy with
// its bypass list; empty texts for what is not set.
struct UserProxySettings {
  std::wstring auto_config_url;
  std::wstring proxy;
  std::wstring bypass;
};

struct WinHttpSeams {
  // (Whether this process runs elevated is web_client::ProxySeams::Elevated: then the session
  // goes through the machine's WinHTTP proxy setting only, and the user's settings are never
  // read.)
  // Reads the current user's proxy settings; 0, or the system's error.
  static base::Seam<std::function<DWORD(UserProxySettings&)>>& UserProxy();
  // Called as the client judges an HTTPS server, before the verdict (tests watch the moment).
  static base::Seam<std::function<void()>>& Judging();
};

// Lets another thread end a request under way: Cancel closes the request handle, which makes
// the blocked WinHTTP call return where the system supports that, and every later request
// through it ends at once with ERROR_WINHTTP_OPERATION_CANCELLED. A download given a cancel
// returns as soon as it is cancelled, whether or not the blocked call has returned yet.
class WinHttpCancel {
 public:
  WinHttpCancel();
  WinHttpCancel(const WinHttpCancel&) = delete;
  WinHttpCancel& operator=(const WinHttpCancel&) = delete;

  void Cancel();
  bool cancelled() const;

  // Shared with a request that may outlive the object that cancelled it.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    void* request = nullptr;
    // Lends the request handle while it is in use; false when already cancelled.
    bool Attach(void* handle);
    // Takes it back; false when Cancel has closed it meanwhile (it must not be closed again).
    bool Detach();
    bool IsCancelled();
  };
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class WinHttpClient {
 public:
  WinHttpClient(std::wstring url, WinHttpProgress progress, WinHttpCancel* cancel = nullptr);
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // One request in up to three attempts; the outcome is left in the fields below.
  void Request(bool text_mode, const std::wstring& method);
  // The status code as text, "404" when none was read.
  std::wstring WinHttpStatusText() const;

  void SetRequestBody(const std::string& bytes) { request_body_ = bytes; }
  // The body goes to `sink` as it is read, and is held to `max_bytes`: a longer one, announced
  // or sent, ends the read with ERROR_FILE_TOO_LARGE (before its first byte when announced).
  void SetBodySink(WinHttpBodySink sink, uint64_t max_bytes) {
    sink_ = std::move(sink);
    max_body_bytes_ = max_bytes;
  }
  void SetExtraHeaders(std::wstring headers) { extra_headers_ = std::move(headers); }

  const std::wstring& response_headers() const { return response_headers_; }
  const std::wstring& response_text() const { return response_text_; }
  const std::wstring& charset() const { return charset_; }
  const std::string& response_bytes() const { return response_; }
  uint64_t response_size() const { return response_.size(); }
  uint64_t content_length() const { return content_length_; }
  DWORD last_error() const { return last_error_; }
  int send_count() const { return send_count_; }

  // Per-step limits in milliseconds; every one is bounded.
  int resolve_timeout_ms = 30000;
  int connect_timeout_ms = 60000;
  int send_timeout_ms = 30000;
  int receive_timeout_ms = 30000;
  // Bounds for a reply read into memory. A longer body ends the read with
  // ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, keeping what came within the bound. Once the total
  // time has passed since Request began, the request ends with a time-out: ERROR_WINHTTP_TIMEOUT,
  // or the receive time-out's own error when a wait for the body was cut to the time left (Wine
  // gives its socket's WSAETIMEDOUT there); a step before the body may overrun by its own
  // time-out. A total time of 0 sets none.
  size_t max_response_bytes = SIZE_MAX;
  std::chrono::milliseconds total_time{0};

 private:
  bool Attempt(void* request, bool text_mode);
  // WinHTTP's status callback: on WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, where the connection
  // is secured and no byte of the request has gone out, an HTTPS server is judged
  // (ServerTrusted); a refused one's request is closed there, which ends the send.
  static void CALLBACK OnStatus(void* handle, DWORD_PTR context, DWORD status, void* info, DWORD length);
  // Whether the request just sent had its server judged in the callback (always, for plain
  // HTTP); an unjudged one is refused.
  bool Judged();
  DWORD_PTR Context() { return reinterpret_cast<DWORD_PTR>(this); }
  // Sends through the proxy the user's settings name, when not elevated; whether it was sent.
  bool SendThroughUserProxy(void* request);
  // Whether the server the request is connected to is one we trust, for the host the request
  // now goes to (a redirect may have changed it); a refusal is logged and recorded.
  bool ServerTrusted(void* request);
  void ReadBody(void* request);
  // How many bytes of the body wait now, after a progress report at `held`; 0 at its end, when
  // cancelled, or on an error (recorded).
  DWORD NextBodyBytes(void* request, uint64_t held);
  // Whether the read may take `available` more bytes after `held`; otherwise records why not.
  // Also holds the next wait for data to the time that is left.
  bool WithinReplyBounds(void* request, size_t held, size_t available);
  // Whether the total time has room for more of the body after `held` bytes; otherwise records
  // the time-out. Also holds the next wait for data to the time that is left.
  bool WithinTotalTime(void* request, uint64_t held);
  void StreamBody(void* request);
  void DecodeText();
  void RecordError() { last_error_ = ::GetLastError(); }

  base::ScopedResource<void*, WinHttpSessionTraits> session_;
  std::wstring url_;
  std::wstring host_;
  std::wstring response_headers_;
  std::wstring response_text_;
  std::wstring charset_ = L"utf-8";
  std::string response_;
  WinHttpProgress progress_;
  uint64_t content_length_ = 0;
  std::string request_body_;
  std::wstring extra_headers_;
  DWORD last_error_ = 0;
  std::wstring status_text_;
  int send_count_ = 0;
  bool secure_ = false;
  std::wstring bundle_path_;  // the admin's CA bundle, read once per request
  bool refused_ = false;  // the server's certificate was refused: no further attempt
  bool judged_ = false;   // the server of the attempt's latest send was judged and trusted
  bool request_closed_ = false;  // the callback closed the request when it refused the server
  std::shared_ptr<WinHttpCancel::State> cancel_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  WinHttpBodySink sink_;
  uint64_t max_body_bytes_ = 0;
};

// The name after the first "charset=" (any letter case) that is followed by one, or "". One
// pass without backtracking: a header of any length costs only its reading.
std::wstring FindReplyCharset(const std::wstring& headers);

// GET into a file, written as the body arrives (never held whole in memory) and made at its
// first byte: an empty reply leaves the path as it was. A body longer than `max_bytes`, announced
// or sent, ends the download with ERROR_FILE_TOO_LARGE. The bound's time at the floor rate
// (web_client::DownloadTotalTime) is the request's total time, as the client's total_time says. A cancelled download, or one that ends in
// a transport error, leaves no file; a cancelled one ends with ERROR_WINHTTP_OPERATION_CANCELLED.
HttpResult WinHttpDownloadFileW(const std::wstring& url, const std::wstring& path, uint64_t max_bytes,
                                WinHttpProgress progress, WinHttpCancel* cancel = nullptr);
HttpResult WinHttpDownloadFile(const std::string& url, const std::wstring& path, uint64_t max_bytes,
                               WinHttpProgress progress, WinHttpCancel* cancel = nullptr);
HttpResult WinHttpPostJson(const std::string& url, const std::string& body, const std::string& content_type);

#pragma once
// A multi-connection HTTP(S) file download kit over libcurl's multi interface.
//
// One Teemo instance runs at most one transfer at a time. A transfer asks the server for the
// file's size, validator and Range support, then fetches Range slices over several connections
// (one connection when the server serves no ranges); a connection the server keeps alive
// carries the next request. Received data goes to "<target>.teemo"
// and a resume index to "<target>.efdindex"; a later start for the same target continues from
// them while the transfer's identity (URL, size, validator) still holds and the index names no
// more slices than the transfer has connections, and starts from zero otherwise. Only a complete file of the announced size is renamed to the target. A request that
// began on https follows redirects only to https. The target's
// folder is held while the transfer runs, and these files are made, opened, renamed and removed
// relative to it without following a link at their names (a link there is replaced as itself).
//
// Callbacks run on the kit's own threads: progress about every 0.5 s, speed about every 1 s
// once the file information is in (its request has time-outs of its own), the result once at
// the end. pause(), resume() and stop() may be called from any thread,
// including from inside those callbacks.

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace teemo {

enum Result {
  SUCCESSED = 0,
  UNKNOWN_ERROR = 1,
  INVALID_URL = 2,
  INVALID_INDEX_FORMAT = 3,
  INVALID_TARGET_FILE_PATH = 4,
  INVALID_THREAD_NUM = 5,
  INVALID_HASH_POLICY = 6,
  INVALID_SLICE_POLICY = 7,
  INVALID_NETWORK_CONN_TIMEOUT = 8,
  INVALID_NETWORK_READ_TIMEOUT = 9,
  INVALID_FETCH_FILE_INFO_RETRY_TIMES = 10,
  ALREADY_DOWNLOADING = 11,
  CANCELED = 12,
  RENAME_TMP_FILE_FAILED = 13,
  OPEN_INDEX_FILE_FAILED = 14,
  TMP_FILE_EXPIRED = 15,
  INIT_CURL_FAILED = 16,
  INIT_CURL_MULTI_FAILED = 17,
  SET_CURL_OPTION_FAILED = 18,
  ADD_CURL_HANDLE_FAILED = 19,
  CREATE_TARGET_FILE_FAILED = 20,
  CREATE_TMP_FILE_FAILED = 21,
  OPEN_TMP_FILE_FAILED = 22,
  URL_DIFFERENT = 23,
  TMP_FILE_SIZE_ERROR = 24,
  TMP_FILE_CANNOT_RW = 25,
  FLUSH_TMP_FILE_FAILED = 26,
  UPDATE_INDEX_FILE_FAILED = 27,
  SLICE_DOWNLOAD_FAILED = 28,
  HASH_VERIFY_NOT_PASS = 29,
  CALCULATE_HASH_FAILED = 30,
  FETCH_FILE_INFO_FAILED = 31,
  REDIRECT_URL_DIFFERENT = 32,
  NOT_CLEARLY_RESULT = 33,
  // The server's size is not the one the caller expects (setExpectedSize): announced, or by
  // the bytes it sent.
  UNEXPECTED_FILE_SIZE = 34,
};

const char* GetResultString(Result result);

using ResultFunctor = std::function<void(Result result)>;
using ProgressFunctor = std::function<void(int64_t total, int64_t downloaded)>;
using RealtimeSpeedFunctor = std::function<void(int64_t bytes_per_second)>;

inline constexpr int64_t kDefaultMinSliceBytes = 4 * 1024 * 1024;
inline constexpr char kTmpFileSuffix[] = ".teemo";
inline constexpr char kIndexFileSuffix[] = ".efdindex";

// A proxy named for every handle of a transfer: libcurl's proxy ("" for a direct connection)
// and its no-proxy list of hosts that go direct ("" for none).
struct ProxyOption {
  std::string proxy;
  std::string no_proxy;
};

class Teemo {
 public:
  // Defaults: 1 connection, slices of at least 4 MiB, 20 MiB disk cache, no speed limits,
  // temporary data never expires, 3000 ms connection time-out, 3 tries to fetch the file
  // information.
  Teemo();
  ~Teemo();  // stops a running transfer and waits for it
  Teemo(const Teemo&) = delete;
  Teemo& operator=(const Teemo&) = delete;

  // 1..100 connections; INVALID_THREAD_NUM otherwise (the count stays unchanged).
  Result setThreadNum(int32_t thread_num);
  int32_t threadNum() const;

  // The smallest Range slice (default kDefaultMinSliceBytes): a file gets no more connections
  // than it holds slices of this size, and one below it. Each connection costs a handshake,
  // which over HTTPS outweighs what a parallel fetch of a small slice saves. At least 1;
  // INVALID_SLICE_POLICY otherwise (the size stays unchanged).
  Result setMinSliceBytes(int64_t bytes);

  // Sets up certificate checking on each libcurl handle of later transfers (called on the kit's
  // threads, after the kit has switched peer and host verification on). Without one, libcurl's
  // defaults for the system's TLS apply.
  using TlsSetupFunctor = std::function<void(CURL* handle)>;
  void setTlsSetup(TlsSetupFunctor setup);

  // The proxy of later transfers. Given, every handle names it and its no-proxy list, so libcurl
  // reads none of its proxy variables from the environment; without one (the default), libcurl's
  // own defaults apply, the environment's variables included.
  void setProxy(std::optional<ProxyOption> proxy);

  // The size of the file of later transfers, when the caller knows it from elsewhere. A server
  // that announces another total (HEAD, Content-Length or Content-Range) is refused before any
  // data is asked for, and no more than this many bytes are ever written, whatever the server
  // sends; either ends the transfer with UNEXPECTED_FILE_SIZE and leaves nothing to resume.
  // Without one (the default) the server's size is taken, and a body of no announced length is
  // taken to its end.
  void setExpectedSize(std::optional<uint64_t> bytes);

  // Starts a transfer of `url` into `target_file_path` (UTF-8). The result functor is called
  // exactly once, also when the start is refused at once; the future then holds the same value.
  std::shared_future<Result> start(const std::string& url, const std::string& target_file_path,
                                   ResultFunctor result_functor, ProgressFunctor progress_functor,
                                   RealtimeSpeedFunctor realtime_speed_functor);

  // Ends the running transfer, which then results in CANCELED. Does not wait.
  void stop();
  // Closes the connection a finished transfer left open for the next one (the information
  // request and the first slice of a transfer share one connection, and one of the last
  // transfer's connections stays open). Does nothing while a transfer runs.
  void closeIdleConnections();
  // Holds the running transfer (its connections are closed) until resume() or stop().
  void pause();
  void resume();

  bool isIdle() const;
  bool isDownloading() const;
  bool isPaused() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace teemo

#pragma once
// One "cgi_monitor" telemetry event per HTTP transfer: URL, kind, duration and outcome, and on
// failure what was sent and what came back.

#include <cstdint>
#include <map>
#include <string>

#include "portable/webclient/http_result.h"

class RequestMonitor {
 public:
  using Params = std::map<std::string, std::string>;

  static RequestMonitor BeginPost(std::string url, std::string body);
  static RequestMonitor BeginDownload(std::string url);
  // An uploaded file is never carried whole: its size and a short prefix stand for it.
  static RequestMonitor BeginUpload(std::string url, const std::string& file_bytes);
  // The same from the file's first bytes and its size, for uploads streamed from disk.
  static RequestMonitor BeginUpload(std::string url, const std::string& prefix, uint64_t file_size);
  static constexpr size_t kUploadPrefixBytes = 64;

  void Report(const HttpResult& result) const;

  // Each call takes the next value of the process-wide request counter.
  Params SuccessParams(const HttpResult& result) const;
  Params FailureParams(const HttpResult& result) const;

  static bool Failed(const HttpResult& result) { return result.http_code > 399 || result.error_code != 0; }
  static std::string DescribeUpload(const std::string& file_bytes);
  static std::string DescribeUpload(const std::string& prefix, uint64_t file_size);

 private:
  RequestMonitor(std::string url, const char* kind, std::string body);

  uint64_t start_ms_;
  std::string url_;
  const char* kind_;
  std::string body_;
};

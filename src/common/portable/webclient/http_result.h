#pragma once
// The outcome of one HTTP transfer, whichever client made it.

#include <cstdint>
#include <string>

struct HttpResult {
  std::string body;     // reply body of a POST; empty for downloads and uploads
  std::string headers;  // every reply header line as received, status lines included
  int32_t http_code = 0;   // status of the last reply; 0 when none arrived
  int32_t error_code = 0;  // transport result: libcurl code, C runtime errno or Windows error

  // Downloads and uploads: a status below 400 and no transport error.
  bool TransferOk() const { return http_code <= 399 && error_code == 0; }
  // JSON requests also need a body to read.
  bool JsonOk() const { return TransferOk() && !body.empty(); }
};

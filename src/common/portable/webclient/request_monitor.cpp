/*
 * Builds each transfer's cgi_monitor event: a Begin* factory records the start time, URL, kind and
 * what was sent, and Report, called once the transfer has ended, picks the success or failure
 * fields and hands them to report_port. Every field set built takes a number from one process-wide
 * counter.
 */
#include "portable/webclient/request_monitor.h"

#include <atomic>
#include <chrono>
#include <random>

#include "base/report_port.h"

namespace {

// Starts at 1, and fetch_add returns the value before the increment, so the first event carries
// count 1.
std::atomic<uint64_t> g_request_count{1};

constexpr int kSampleRange = 1000;
constexpr int kSampleLimit = 1000;  // every transfer is reported

// Wall-clock time, which can be set backwards; ElapsedSince guards against that.
uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// A clock set back during the transfer gives 0, not a wrapped huge number.
uint64_t ElapsedSince(uint64_t start_ms) {
  const uint64_t now = NowMs();
  return now >= start_ms ? now - start_ms : 0;
}

bool Sampled() {
  // One generator per thread, so concurrent reports share no generator state.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> draw(1, kSampleRange);
  // A draw from 1 to kSampleRange passes when it is at most kSampleLimit; with both at 1000 every
  // draw passes.
  return draw(generator) <= kSampleLimit;
}

}  // namespace

// The start time is taken here, so the reported duration runs from the Begin* call to Report.
RequestMonitor::RequestMonitor(std::string url, const char* kind, std::string body)
    : start_ms_(NowMs()), url_(std::move(url)), kind_(kind), body_(std::move(body)) {}

RequestMonitor RequestMonitor::BeginPost(std::string url, std::string body) {
  return RequestMonitor(std::move(url), "Post", std::move(body));
}

RequestMonitor RequestMonitor::BeginDownload(std::string url) {
  return RequestMonitor(std::move(url), "Download", "null");
}

RequestMonitor RequestMonitor::BeginUpload(std::string url, const std::string& file_bytes) {
  return RequestMonitor(std::move(url), "Post", DescribeUpload(file_bytes));
}

RequestMonitor RequestMonitor::BeginUpload(std::string url, const std::string& prefix, uint64_t file_size) {
  return RequestMonitor(std::move(url), "Post", DescribeUpload(prefix, file_size));
}

std::string RequestMonitor::DescribeUpload(const std::string& file_bytes) {
  return DescribeUpload(file_bytes.substr(0, kUploadPrefixBytes), file_bytes.size());
}

std::string RequestMonitor::DescribeUpload(const std::string& first_bytes, uint64_t file_size) {
  // Printable ASCII only: the prefix travels in a text event and may come from a binary file.
  std::string prefix = first_bytes.substr(0, kUploadPrefixBytes);
  for (char& c : prefix) {
    // Where char is signed, bytes of 0x80 and above are negative and caught by the first test;
    // "ab\ncd" becomes "ab.cd".
    if (c < 0x20 || c > 0x7e) c = '.';
  }
  return "file of " + std::to_string(file_size) + " bytes, starting: " + prefix;
}

RequestMonitor::Params RequestMonitor::SuccessParams(const HttpResult&) const {
  return {
      {"cgi_request_url", url_},
      {"cgi_request_method", kind_},
      {"cgi_request_comsume", std::to_string(ElapsedSince(start_ms_))},
      {"cgi_request_result", "0"},
      {"type", "1"},
      {"count", std::to_string(g_request_count.fetch_add(1))},
  };
}

RequestMonitor::Params RequestMonitor::FailureParams(const HttpResult& result) const {
  // Built on the success fields, so a failure event still takes only one counter value.
  Params params = SuccessParams(result);
  params["cgi_request_result"] = "-1";
  params["cgi_request_body"] = body_;
  params["cgi_request_http_code"] = std::to_string(result.http_code);
  params["cgi_request_error_code"] = std::to_string(result.error_code);
  params["cgi_request_response_body"] = result.body;
  params["cgi_request_response_header"] = result.headers;
  return params;
}

void RequestMonitor::Report(const HttpResult& result) const {
  // The fields, and with them the counter, are taken before the sampling draw, so an event that is
  // not sent still uses up a count.
  Params params = Failed(result) ? FailureParams(result) : SuccessParams(result);
  if (!Sampled()) return;
  report_port::Report("cgi_monitor", params);
}

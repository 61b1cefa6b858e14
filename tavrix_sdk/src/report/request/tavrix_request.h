#pragma once
// One telemetry event on its way to the collector: it builds its wire frame once (and again
// when the transport asks), uploads it on a transport worker, judges the reply and tells the
// transport the outcome.
//
// For callers that just want an answer there is UploadEvent: one event in, the collector's
// judgement out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "report/protocol/frame.h"
#include "report/request/session_key.h"
#include "report/request/uploader.h"

namespace tavrix {

inline constexpr int32_t kTransportTcp = 1;

// The build's collector host.
const std::string& CollectorHost();
int64_t SystemNowMs();

// What a request needs from the telemetry configuration and the transport.
struct RequestContext {
  std::string app_key;
  int32_t transport = kTransportTcp;  // 1 = TCP; anything else = the (failing) HTTP uploader
  std::string host = CollectorHost();
  int32_t port = kCollectorPort;
  SessionKeyStore* keys = nullptr;      // null = the process-wide store
  std::function<bool()> transport_running;  // null = running
  std::function<int64_t()> now_ms;      // null = the system clock
  // The SDK log's one-line summary of a request (tag, request); null = not logged.
  std::function<void(std::string_view tag, const class TavrixRequest& request)> log_request;
};

class TavrixRequest;

// The transport manager's side of a run: exactly one of these is called per run.
class RequestCompletion {
 public:
  virtual ~RequestCompletion() = default;
  virtual void PostSucceeded(std::shared_ptr<TavrixRequest> request) = 0;
  virtual void PostFailed(std::shared_ptr<TavrixRequest> request) = 0;
  // The gate through which the uploads of this transport pass; none = nothing ends them early.
  virtual std::shared_ptr<UploadGate> upload_gate() const { return nullptr; }
};

class TavrixRequest : public std::enable_shared_from_this<TavrixRequest> {
 public:
  TavrixRequest(std::string event_code, std::map<std::string, std::string> event_map, RequestContext context);

  // (Re)builds the frame from the event code and the current event map: up to 3 attempts;
  // when all fail the frame is cleared.
  void BuildFrame();
  // One upload attempt; ends with exactly one PostSucceeded or PostFailed.
  void Run(RequestCompletion& transport);
  // True when the collector accepted the event (empty or undecodable replies included).
  bool ParseResponse(const std::string& reply) const;

  const std::string& event_code() const { return event_code_; }
  std::map<std::string, std::string>& event_map() { return event_map_; }
  const std::map<std::string, std::string>& event_map() const { return event_map_; }
  const std::string& frame() const { return frame_; }
  // Why the frame is empty. kNoSessionKey: nothing wrong with the event, keep it queued.
  FrameBuildStatus frame_status() const { return frame_status_; }
  ReplyVerdict last_verdict() const { return last_verdict_; }

  int64_t row_id = 0;
  int64_t event_time = 0;
  uint32_t attempt_count = 0;
  int32_t priority = 0;

 private:
  void Log(std::string_view tag) const;

  std::string event_code_;
  std::map<std::string, std::string> event_map_;
  RequestContext context_;
  std::string frame_;
  FrameBuildStatus frame_status_ = FrameBuildStatus::kBuilt;
  mutable ReplyVerdict last_verdict_ = ReplyVerdict::kAccepted;
  std::shared_ptr<TavrixUploader> uploader_;
};

// Frozen: the outcome of sending one event.
enum class UploadOutcome : int {
  kAccepted = 0,      // the collector took it (an empty or undecodable reply counts as taken)
  kRefused = 1,       // the collector answered result -1: retry later
  kNotSent = 2,       // no frame: see `frame` (kNoSessionKey: keep the event queued)
  kUploadFailed = 3,  // no connection, or the send or the receive failed
};

struct UploadResult {
  UploadOutcome outcome = UploadOutcome::kNotSent;
  FrameBuildStatus frame = FrameBuildStatus::kBuilt;
  ReplyVerdict verdict = ReplyVerdict::kAccepted;  // meaningful for kAccepted and kRefused
};

// Builds, sends and judges one event on the caller's thread.
UploadResult UploadEvent(std::string_view event_code, const std::map<std::string, std::string>& event_map,
                         const RequestContext& context);

}  // namespace tavrix

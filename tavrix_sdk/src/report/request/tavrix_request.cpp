/*
 * Turns one event into a wire frame at construction, uploads it through the TCP or HTTP uploader
 * picked from the context, judges the reply and reports the outcome to a RequestCompletion. Run
 * depends on the frame that BuildFrame left behind: an empty frame fails at once, with no upload.
 * UploadEvent drives the same path on the caller's thread. A local recorder captures which
 * completion Run called, and that plus the last verdict becomes an UploadOutcome.
 */
#include "report/request/tavrix_request.h"

#include <chrono>

namespace tavrix {

namespace {

// Holds the last completion Run called; succeeded stays false unless PostSucceeded ran.
class OutcomeRecorder final : public RequestCompletion {
 public:
  void PostSucceeded(std::shared_ptr<TavrixRequest>) override { succeeded = true; }
  void PostFailed(std::shared_ptr<TavrixRequest>) override { succeeded = false; }
  bool succeeded = false;
};

}  // namespace

const std::string& CollectorHost() {
  static const std::string host(CORVANE_TELEMETRY_HOST);
  return host;
}

int64_t SystemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TavrixRequest::TavrixRequest(std::string event_code, std::map<std::string, std::string> event_map,
                             RequestContext context)
    : event_code_(std::move(event_code)), event_map_(std::move(event_map)), context_(std::move(context)) {
  if (context_.transport == kTransportTcp) {
    uploader_ = std::make_shared<TcpUploader>(context_.transport_running);
  } else {
    uploader_ = std::make_shared<HttpUploader>();
  }
  BuildFrame();
}

void TavrixRequest::BuildFrame() {
  const int64_t now = context_.now_ms ? context_.now_ms() : SystemNowMs();
  SessionKeyStore& keys = context_.keys ? *context_.keys : ProcessSessionKeys();
  // Each try reads the key store again. After three failures frame_status_ keeps the last failure,
  // such as kNoSessionKey, so callers can tell why the frame is empty.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto material = keys.Get();
    std::string frame;
    frame_status_ = material ? BuildRequestFrame(event_code_, event_map_, context_.app_key, *material, now, frame)
                             : FrameBuildStatus::kNoSessionKey;
    if (frame_status_ == FrameBuildStatus::kBuilt) {
      frame_ = std::move(frame);
      return;
    }
  }
  // Cleared so that a frame from an earlier build is not sent after a failed rebuild.
  frame_.clear();
}

void TavrixRequest::Log(std::string_view tag) const {
  if (context_.log_request) context_.log_request(tag, *this);
}

bool TavrixRequest::ParseResponse(const std::string& reply) const {
  SessionKeyStore& keys = context_.keys ? *context_.keys : ProcessSessionKeys();
  // A frame was sent, so the store holds the key the reply is protected with.
  const auto material = keys.Get();
  last_verdict_ = JudgeReply(reply, material ? std::string_view(material->session_key) : std::string_view());
  if (last_verdict_ == ReplyVerdict::kEmptyAsAccepted) Log("Reponse_Empty_As_Success");
  if (last_verdict_ == ReplyVerdict::kUndecodableAsAccepted) Log("Reponse_Parse_Failed_As_Success");
  return IsAccepted(last_verdict_);
}

void TavrixRequest::Run(RequestCompletion& transport) {
  ++attempt_count;
  // Reset so that a run failing before any reply is judged does not show an earlier run's verdict.
  last_verdict_ = ReplyVerdict::kAccepted;
  // The request must be owned by a shared_ptr, as make_shared in UploadEvent does.
  auto self = shared_from_this();
  if (frame_.empty()) {
    Log("Run_Request: [valid]");
    transport.PostFailed(self);
    return;
  }
  Log("Run_Request");
  std::string reply;
  if (!uploader_->Upload(context_.host, context_.port, frame_, reply, transport.upload_gate())) {
    Log("DoRequest_Failed");
    transport.PostFailed(self);
    return;
  }
  if (ParseResponse(reply)) {
    transport.PostSucceeded(self);
  } else {
    transport.PostFailed(self);
  }
}

UploadResult UploadEvent(std::string_view event_code, const std::map<std::string, std::string>& event_map,
                         const RequestContext& context) {
  auto request = std::make_shared<TavrixRequest>(std::string(event_code), event_map, context);
  UploadResult result;
  result.frame = request->frame_status();
  if (request->frame().empty()) return result;
  OutcomeRecorder recorder;
  request->Run(recorder);
  result.verdict = request->last_verdict();
  if (recorder.succeeded) {
    result.outcome = UploadOutcome::kAccepted;
  } else if (request->last_verdict() == ReplyVerdict::kRefused) {
    result.outcome = UploadOutcome::kRefused;
  } else {
    result.outcome = UploadOutcome::kUploadFailed;
  }
  return result;
}

}  // namespace tavrix

#include "report/tavrix_client.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "base/system_helpers.h"
#include "report/request/tavrix_request.h"
#include "report/tavrix_config_store.h"
#include "report/transport_mgr.h"
#include "report/utils/device_id.h"
#include "report/utils/log/log.h"
#include "report/utils/module_imports.h"
#include "report/utils/tavrix_clock.h"
#include "report/utils/tavrixutils.h"

// Every process-wide object here is function-local: a program that loads the executable
// calls these members without any static constructor of the executable having run.

namespace tavrix {

namespace {

struct EarlyReport {
  std::string event_code;
  TavrixClient::Params params;
  int64_t event_time = 0;
  Tavrix::RequestPriority priority = Tavrix::kPriorityNormal;
};

// Reports made before InitSDK: they are prepared only once the configuration is there, so
// they carry the right app key and counters instead of an empty key.
struct EarlyReports {
  std::mutex mutex;
  std::atomic<bool> sdk_started{false};  // set under mutex
  std::atomic<bool> held{false};
  std::deque<EarlyReport> reports;
};

EarlyReports& Early() {
  static EarlyReports* early = new EarlyReports;
  return *early;
}

// The common parameters and getters are read by every report on any thread while the
// start-up may still set them: each set publishes a new immutable snapshot under a lock, and
// a report works on the snapshot it took. Snapshots are never freed, so the references that
// common_params() and common_param_getters() hand out stay valid.
struct CommonState {
  std::mutex mutex;
  const TavrixClient::Params* params = new TavrixClient::Params;
  const TavrixClient::Getters* getters = new TavrixClient::Getters;
};

CommonState& Common() {
  static CommonState* state = new CommonState;
  return *state;
}

const TavrixClient::Params& CommonParams() {
  CommonState& common = Common();
  std::lock_guard lock(common.mutex);
  return *common.params;
}

const TavrixClient::Getters& CommonGetters() {
  CommonState& common = Common();
  std::lock_guard lock(common.mutex);
  return *common.getters;
}

std::atomic<int64_t>& EventSequence() {
  static std::atomic<int64_t> sequence{0};
  return sequence;
}

void Submit(const std::string& event_code, const TavrixClient::Params& params, int64_t event_time,
            Tavrix::RequestPriority priority);

}  // namespace

base::Seam<std::function<void(RequestContext&)>>& RequestContextSeam() {
  static base::Seam<std::function<void(RequestContext&)>> seam;
  return seam;
}

std::shared_ptr<TavrixRequest> MakeTavrixRequest(const std::string& event_code,
                                                 std::map<std::string, std::string> event_map) {
  const TavrixConfig& config = StoredTavrixConfig();
  RequestContext context;
  context.app_key = config.app_key;
  context.transport = config.transport;
  context.transport_running = [] { return TransportMgr::Instance().running(); };
  context.now_ms = [] { return NowMs(); };
  context.log_request = [](std::string_view tag, const TavrixRequest& request) { utils::LogRequest(tag, request); };
  if (const auto adjust = RequestContextSeam().Get()) adjust(context);
  return std::make_shared<TavrixRequest>(event_code, std::move(event_map), std::move(context));
}

size_t EarlyReportCount() {
  std::lock_guard lock(Early().mutex);
  return Early().reports.size();
}

namespace {

// Hands the held reports on, in the order they were made.
void FlushEarlyReports() {
  EarlyReports& early = Early();
  if (!early.held.load()) return;
  std::deque<EarlyReport> reports;
  {
    std::lock_guard lock(early.mutex);
    reports.swap(early.reports);
    early.held.store(false);
  }
  for (const EarlyReport& report : reports) Submit(report.event_code, report.params, report.event_time, report.priority);
}

class ClientAccess : public TavrixClient {
 public:
  using TavrixClient::PrepareParams;
};

void Submit(const std::string& event_code, const TavrixClient::Params& params, int64_t event_time,
            Tavrix::RequestPriority priority) {
  auto request = MakeTavrixRequest(event_code, ClientAccess::PrepareParams(event_code, params, event_time));
  // Without a session key nothing is wrong with the event: it waits in the queue for one.
  if (request->frame().empty() && request->frame_status() != FrameBuildStatus::kNoSessionKey) {
    TAVRIX_ERROR << "MakeTavrixRequest FAILED. event_code: " << event_code;
    return;
  }
  request->priority = priority;
  request->event_time = event_time;
  TransportMgr::Instance().Append(std::move(request));
}

}  // namespace

}  // namespace tavrix

using namespace tavrix;

void TavrixClient::InitSDK(const TavrixConfig& config) {
  EnsureImportsResolved();
  TavrixConfig& stored = StoredTavrixConfig();
  if (&config != &stored) stored = config;
  if (stored.debug) {
    stored.app_key = kDebugAppKey;
  } else {
    Tavrix::Logger::SwitchOff();
  }
  GetTavrixIniPath();
  GetDtIniPath();
  TransportMgr::Instance().Start(stored, MakeTavrixRequest, TavrixWorkerCount());
  {
    std::lock_guard lock(Early().mutex);
    Early().sdk_started.store(true);
  }
  TAVRIX_INFO << "sdk init debug:" << stored.debug << ", db path:" << stored.db_dir;
}

void TavrixClient::UninitSDK() {
  EnsureImportsResolved();
  // Held reports of a client that never started stay unsent: they have no app key.
  if (Early().sdk_started.load()) FlushEarlyReports();
  TransportMgr::Instance().Stop();
}

void TavrixClient::set_common_params(const Params& params) {
  EnsureImportsResolved();
  const std::string device_id = TavrixDeviceId();
  CommonState& state = Common();
  std::string a3;
  {
    std::lock_guard lock(state.mutex);
    auto* common = new Params(*state.params);
    for (const auto& [key, value] : params) (*common)[key] = ToValidUtf8(value);
    if (common->find("A3") == common->end()) (*common)["A3"] = device_id;
    a3 = (*common)["A3"];
    state.params = common;  // the old snapshot stays for readers that hold it
  }
  TAVRIX_INFO << "Live Debug Device Id: " << a3;
}

void TavrixClient::set_common_param_getters(const Getters& getters) {
  EnsureImportsResolved();
  auto* copy = new Getters(getters);
  CommonState& state = Common();
  {
    std::lock_guard lock(state.mutex);
    state.getters = copy;
  }
  // Reports held since before InitSDK go out with the next report (or UninitSDK), not here:
  // preparing them runs every getter, some of which probe the machine, and the caller of the
  // set-up (the installer's start-up thread) must not wait for that.
}

void TavrixClient::Report(const std::string& event_code, const Params& params, Tavrix::RequestPriority priority) {
  EnsureImportsResolved();
  const int64_t event_time = NowMs();
  EarlyReports& early = Early();
  if (!early.sdk_started.load()) {
    std::lock_guard lock(early.mutex);
    if (!early.sdk_started.load()) {
      early.reports.push_back({event_code, params, event_time, priority});
      early.held.store(true);
      return;
    }
  }
  FlushEarlyReports();
  Submit(event_code, params, event_time, priority);
}

const TavrixConfig& TavrixClient::config() {
  EnsureImportsResolved();
  return StoredTavrixConfig();
}
const TavrixClient::Params& TavrixClient::common_params() {
  EnsureImportsResolved();
  return CommonParams();
}
const TavrixClient::Getters& TavrixClient::common_param_getters() {
  EnsureImportsResolved();
  return CommonGetters();
}
const std::string& TavrixClient::TavrixDeviceId() {
  EnsureImportsResolved();
  return ComputeDeviceId();
}

TavrixClient::Params TavrixClient::PrepareParams(const std::string& event_code, const Params& params,
                                                 int64_t event_time) {
  EnsureImportsResolved();
  Params map;
  MergeParams(map, params, true);
  for (const auto& [key, value] : CommonParams()) map[key] = value;
  const std::string time = std::to_string(event_time);
  map["event_time"] = time;
  map["event_code"] = event_code;
  map["seq"] = std::to_string(EventSequence().fetch_add(1));
  map["log_version"] = "1.1.2.3";
  map["log_id"] = NewLogId();
  map["report_count"] = "0";
  map["platform"] = "win";
  map["A3"] = TavrixDeviceId();
  map["A34"] = time;
  map["A99"] = "Y";
  map["A100"] = NextLogSequence();
  map["A50"] = map["A3"];
  map["A67"] = WideToUtf8(GetProcessFileName());
  map["A88"] = ReadSeqTime();
  for (const auto& [name, getter] : CommonGetters()) {
    // A getter that is empty or throws leaves its key out rather than losing the event.
    if (!getter) continue;
    try {
      map[name] = ToValidUtf8(getter());
    } catch (...) {
    }
  }
  return map;
}

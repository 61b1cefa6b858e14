// Endpoint mode of the peer program: listens as any client type, records what it receives,
// answers queries and sends packets as its command line says (see README.md).
#include "endpoint_mode.h"

#include <windows.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/object_security.h"
#include "base/system_helpers.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_querier.h"
#include "ipc/ipc_send.h"
#include "ipc/shm_channel.h"

namespace ipc_peer {
namespace {

// Exit codes of the endpoint mode; kWaitTimeout covers both the counter waits and the event waits.
enum Exit { kOk = 0, kUsage = 1, kWaitTimeout = 3 };

// The first `fields` parts split at colons; the last part keeps the rest (JSON has colons).
std::vector<std::string> SplitFields(const std::string& text, size_t fields) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < fields) {
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A leading digit or minus sign is read as the numeric value of the type; anything else is looked
// up by name.
ipc::ClientType ParseType(const std::string& text) {
  if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
    return static_cast<ipc::ClientType>(std::strtol(text.c_str(), nullptr, 10));
  }
  return ipc::ClientTypeFromName(text);
}

// Any other text becomes an empty optional, which is passed on to the send and query calls.
std::optional<bool> ParseNamespace(const std::string& text) {
  if (text == "global") return true;
  if (text == "local") return false;
  return std::nullopt;
}

// Creates or opens a named manual-reset event with the shared-object security. It stays set once
// signalled, so a waiter that opens it late still sees it.
HANDLE Event(const std::string& name) {
  base::SharedObjectSecurity security(base::SharedObjectKind::kEvent);
  return ::CreateEventExW(security.get(), Utf8ToWide(name).c_str(), CREATE_EVENT_MANUAL_RESET,
                          base::SharedObjectPeerAccess(base::SharedObjectKind::kEvent));
}

// Shared between the context's receive observer and the step loop. Both counters are guarded by
// `mutex`, and `changed` wakes WaitFor whenever either one grows.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::ofstream file;
  size_t packets = 0;
  size_t handled = 0;

  // With a record file open, each packet becomes one JSON line tagged with its namespace. Invalid
  // UTF-8 is replaced rather than thrown, and every line is flushed so the file can be read while
  // the peer runs. The counter grows even with no file open.
  void Packet(const ipc::IpcPacket& packet, bool global) {
    std::lock_guard<std::mutex> lock(mutex);
    if (file.is_open()) {
      ipc::Json line{{"ns", global ? "global" : "local"}, {"packet", ipc::IpcPacketToJson(packet)}};
      file << line.dump(-1, ' ', false, ipc::Json::error_handler_t::replace) << "\n";
      file.flush();
    }
    ++packets;
    changed.notify_all();
  }
  void Handled(const ipc::IpcPacket& packet) {
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("handled %d %d %llu\n", packet.msg_id, static_cast<int>(packet.from),
                static_cast<unsigned long long>(packet.from_process_id.value_or(0)));
    std::fflush(stdout);
    ++handled;
    changed.notify_all();
  }
  // The pointer-to-member picks which counter to test. Counts are totals since the start, so
  // "wait-packets:3" after two packets waits for just one more. It returns false if the count is
  // not reached within `ms`.
  bool WaitFor(size_t Recorder::*counter, size_t count, unsigned long ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return this->*counter >= count; });
  }
};

}  // namespace

// argv[1] is "endpoint", so steps start at argv[2]. Each step is "verb:rest", and the loop stops
// at the first step that sets a non-zero result.
int RunEndpoint(int argc, char** argv) {
  ipc::IpcContext& context = ipc::IpcContext::Instance();
  Recorder recorder;
  ipc::ClientType own = ipc::ClientType::kAppStore;
  std::optional<bool> listen_global, listen_local;
  bool save_stats = false;
  std::vector<HANDLE> events;
  std::optional<base::Seam<std::optional<bool>>::ScopedOverride> elevated;
  // The observer is installed before any step, so packets received from "start" on are all
  // counted.
  context.SetReceiveObserver([&recorder](const ipc::IpcPacket& packet, bool global) { recorder.Packet(packet, global); });
  int result = kOk;
  for (int i = 2; i < argc && result == kOk; ++i) {
    const std::string step = argv[i];
    const std::string verb = step.substr(0, step.find(':'));
    const std::string rest = step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
    if (verb == "as") {
      own = ParseType(rest);
    } else if (verb == "ns") {
      // "both" sets both namespaces; any value other than global, local or both sets both to
      // false.
      listen_global = rest == "global" || rest == "both";
      listen_local = rest == "local" || rest == "both";
    } else if (verb == "elevated") {
      // The previous override is dropped before the new one is made, so only one is active at a
      // time.
      elevated.reset();
      elevated.emplace(ipc::ElevatedOverride(), std::optional<bool>(rest == "1"));
    } else if (verb == "record") {
      // Opened for appending, so several runs can share one record file.
      recorder.file.open(std::filesystem::path(Utf8ToWide(rest)), std::ios::app | std::ios::binary);
      if (!recorder.file.is_open()) result = kUsage;
    } else if (verb == "stats-key") {
      context.SetStatisticsKey(Utf8ToWide(rest));
      save_stats = true;
    } else if (verb == "handle") {
      context.msg_handler()->Register(std::atoi(rest.c_str()), [&recorder](std::shared_ptr<ipc::IpcPacket> packet) {
        recorder.Handled(*packet);
        return true;
      });
    } else if (verb == "answer" || verb == "answer-echo") {
      const auto fields = SplitFields(rest, 2);
      // "answer:QID:JSON" always replies with the parsed JSON, while "answer-echo:QID" replies
      // with {"echo": request}.
      const ipc::Json answer = verb == "answer" && fields.size() > 1 ? ipc::Json::parse(fields[1]) : ipc::Json();
      const bool echo = verb == "answer-echo";
      context.query_responser()->Register(std::atoi(fields[0].c_str()), [answer, echo](const ipc::Json& request) {
        return echo ? ipc::Json{{"echo", request}} : answer;
      });
    } else if (verb == "start") {
      // Without an "ns" step, an elevated process listens on the global namespace only and any
      // other process on the local one only.
      const bool elevated = ipc::ProcessElevated();
      context.InitNamespaces(own, listen_global.value_or(elevated), listen_local.value_or(!elevated));
    } else if (verb == "packet") {
      // packet:TO:MSGID:NS:SELF:JSON
      const auto fields = SplitFields(rest, 5);
      // The fields are TO:MSGID:NS:SELF:JSON; a SELF of "1" becomes the packet's last constructor
      // argument.
      if (fields.size() < 5) return kUsage;
      auto packet = std::make_shared<ipc::IpcPacket>(context.own_type(), ParseType(fields[0]),
                                                     std::atoi(fields[1].c_str()), ipc::Json::parse(fields[4]),
                                                     fields[3] == "1");
      std::printf("sent %d\n", ipc::SendPacket(packet, ParseNamespace(fields[2])) ? 1 : 0);
    } else if (verb == "raw") {
      // raw:CHANNEL:NS:TEXT
      const auto fields = SplitFields(rest, 3);
      if (fields.size() < 3) return kUsage;
      // Connects to the named channel as a sender and sends the text with a trailing NUL, using
      // timeout 0.
      ipc::ShmChannel channel(fields[0], fields[1] == "global");
      channel.Connect(false);
      std::string text = fields[2];
      text.push_back('\0');
      std::printf("raw %d\n", channel.Send(0, text.data(), text.size()) ? 1 : 0);
    } else if (verb == "query") {
      // query:TO:QID:TIMEOUT:NS:JSON
      const auto fields = SplitFields(rest, 5);
      if (fields.size() < 5) return kUsage;
      // The timeout comes before the namespace here (TO:QID:TIMEOUT:NS:JSON); the step blocks on
      // the future until the answer or the timeout.
      auto answer = ipc::IpcQuerier::Query(ParseType(fields[0]), static_cast<ipc::QueryId>(std::atoi(fields[1].c_str())),
                                           ipc::Json::parse(fields[4]), std::strtoull(fields[2].c_str(), nullptr, 10),
                                           ParseNamespace(fields[3]))
                        .get();
      std::printf("answer %s\n", answer ? answer->dump().c_str() : "none");
    } else if (verb == "wait-packets" || verb == "wait-handled") {
      const auto fields = SplitFields(rest, 2);
      // With no time given, the wait is 60000 ms.
      const unsigned long ms = fields.size() > 1 ? std::strtoul(fields[1].c_str(), nullptr, 10) : 60000;
      if (!recorder.WaitFor(verb == "wait-packets" ? &Recorder::packets : &Recorder::handled,
                            std::strtoul(fields[0].c_str(), nullptr, 10), ms)) {
        std::printf("wait timed out\n");
        result = kWaitTimeout;
      }
    } else if (verb == "signal") {
      // The handle is kept until the end, so the event stays named and set for late waiters.
      HANDLE event = Event(rest);
      ::SetEvent(event);
      events.push_back(event);
    } else if (verb == "wait") {
      const auto fields = SplitFields(rest, 2);
      HANDLE event = Event(fields[0]);
      const DWORD waited =
          ::WaitForSingleObject(event, fields.size() > 1 ? std::strtoul(fields[1].c_str(), nullptr, 10) : 60000);
      ::CloseHandle(event);
      if (waited != WAIT_OBJECT_0) result = kWaitTimeout;
    } else if (verb == "stop") {
      // Uninitializes in the middle of the script, so later steps run with the context down; the
      // step after the loop calls Uninit again.
      context.Uninit(save_stats);
    } else {
      std::fprintf(stderr, "unknown step %s\n", argv[i]);
      result = kUsage;
    }
    std::fflush(stdout);
  }
  context.Uninit(save_stats);
  for (HANDLE event : events) ::CloseHandle(event);
  return result;
}

}  // namespace ipc_peer

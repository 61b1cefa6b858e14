/*
 * Opens the support link or the feedback page as the desktop's user and, when asked, starts a
 * diagnosis pack whose remote path goes onto the clipboard. StartDiagnosisUpload serializes starts
 * through one process-wide gate: under its lock it picks the remote and local names and records
 * the pack as in flight, then hands them to the worker. The worker's completion callback clears
 * the in-flight path and records the last pack made. Time, device id, worker and URL opening go
 * through FeedbackSeams, so tests can drive the 60 s rule and the callback.
 */
#include "tool/feedback.h"

#include <windows.h>

#include <fmt/format.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/detached_thread.h"
#include "base/desktop_start.h"
#include "base/process.h"
#include "base/system_helpers.h"
#include "global_config.h"
#include "log/logger.h"
#include "portable/feedback/diagnosis.h"
#include "portable/feedback/diagnosis_report.h"
#include "portable/feedback/diagnosis_upload.h"
#include "probe/cpu_facts.h"
#include "product/folders.h"
#include "product/multi_inst.h"
#include "report/utils/device_id.h"
#include "tool/diagnosis_packer.h"

#ifndef CORVANE_FEEDBACK_SITE_URL
#error "the feedback site is a build setting"
#endif

namespace {

constexpr std::chrono::seconds kDiagnosisInterval(60);
// FILETIME counts 100 ns ticks from 1601; subtracting this offset moves the count to the 1970
// start of time_t.
constexpr uint64_t kTicksFrom1601To1970 = 116444736000000000ull;
constexpr ComponentKind kCorvaneKind = 1;

uint64_t SystemTicks() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t since_1601 = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return since_1601 - kTicksFrom1601To1970;
}

void RunDiagnosisWorker(std::string remote, std::wstring local, std::function<void(bool)> done) {
  // The lambda owns copies of both paths because it runs on a detached thread after this call
  // returns. The upload runs whether or not a pack was made; done reports only the collection.
  const int error = base::StartDetached([remote = std::move(remote), local = std::move(local), done] {
    const bool made = diagnosis::CollectDiagnosis(local, {}, &PackDiagnosisFiles);
    diagnosis::Upload(remote, local);
    done(made);
  });
  // When no thread starts, done still runs here, so the gate's in-flight path is cleared and a
  // later request can start a pack.
  if (error != 0) {
    LOG("diagnosis not started: error {}", error);
    done(false);
  }
}

void OpenWithShell(const std::wstring& url) {
  // Started as the desktop's user rather than as this process; a failure is only logged.
  if (const DWORD error = StartAsDesktopUser(url, L"", L"", SW_SHOWNORMAL); error != 0) {
    LOG("feedback page not opened: {}", error);
  }
}

// Only a path with a pack behind it is ever handed out again.
struct DiagnosisGate {
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> last_start;
  std::string in_flight;  // remote path of the pack being made, empty when none
  std::string last_made;  // remote path of the last pack that was made
};

DiagnosisGate& Gate() {
  static auto* gate = new DiagnosisGate();  // outlives detached workers at exit
  return *gate;
}

// Empty fields appear as the text null, so customInfo keeps each field in its place; e.g. tag "x"
// with empty custom text gives "x|null|...".
std::string NullWhenEmpty(const std::string& text) { return text.empty() ? "null" : text; }

}  // namespace

base::Seam<std::function<uint64_t()>> FeedbackSeams::ticks{std::function<uint64_t()>(SystemTicks)};
base::Seam<std::function<std::chrono::steady_clock::time_point()>> FeedbackSeams::monotonic{
    std::function<std::chrono::steady_clock::time_point()>([] { return std::chrono::steady_clock::now(); })};
base::Seam<FeedbackSeams::Worker> FeedbackSeams::worker{FeedbackSeams::Worker(RunDiagnosisWorker)};
base::Seam<std::function<void(const std::wstring&)>> FeedbackSeams::open_url{
    std::function<void(const std::wstring&)>(OpenWithShell)};
base::Seam<std::function<std::string()>> FeedbackSeams::device_id{
    std::function<std::string()>([] { return ComputeDeviceId(); })};

std::string MakeDiagnosisRemotePath(const std::string& ticks) {
  // Ticks are 100 ns units since 1970, so dividing by 10,000,000 gives seconds for the local date.
  // The clock is read again here; the date does not come from the passed ticks text.
  const std::time_t seconds = static_cast<std::time_t>(FeedbackSeams::ticks.Get()() / 10000000ull);
  std::tm local{};
  localtime_s(&local, &seconds);
  char date[16] = {};
  // The date needs 10 characters plus the terminator, which fits the 16-byte buffer.
  std::strftime(date, sizeof(date), "%Y/%m/%d", &local);
  return fmt::format("corvane/diagnosis/{}/{}/{}.7z", date, FeedbackSeams::device_id.Get()(), ticks);
}

std::string MakeErrorCodeText() { return fmt::format("code-{}-d0-0-d1-0-d2-0-d3-0", GConfig::Instance().exit_code); }

std::string StartDiagnosisUpload() {
  DiagnosisGate& gate = Gate();
  std::string remote;
  std::wstring local;
  {
    std::lock_guard<std::mutex> hold(gate.lock);
    const auto now = FeedbackSeams::monotonic.Get()();
    // Measured from the last start, not the last completion, on a monotonic clock, so changes to
    // the system time neither shorten nor stretch the 60 s.
    const bool too_soon = gate.last_start && now - *gate.last_start < kDiagnosisInterval;
    // Answers the pack in flight if there is one, else the last one made, which stays empty until
    // a pack has completed. Example: a start at 0 s, then a call at 30 s, returns the in-flight
    // path while it is still being made and that same path once it has been made.
    if (too_soon || !gate.in_flight.empty()) return gate.in_flight.empty() ? gate.last_made : gate.in_flight;
    const std::string ticks = std::to_string(FeedbackSeams::ticks.Get()());
    remote = MakeDiagnosisRemotePath(ticks);
    // Named only: the pack's folder is made and held from the temp folder down by the packer.
    local = TempSubDirPath(kTempRoot) + Utf8ToWide(fmt::format("CorvaneDiagnosis-{}.7z", ticks));
    // Both are set under the lock before the worker is called, so a concurrent caller sees a pack
    // in flight and starts none.
    gate.last_start = now;
    gate.in_flight = remote;
  }
  // Called outside the lock: the default worker can run done on this thread when no thread starts,
  // and done takes the same non-recursive mutex.
  FeedbackSeams::worker.Get()(remote, local, [remote](bool made) {
    DiagnosisGate& gate = Gate();
    std::lock_guard<std::mutex> hold(gate.lock);
    // Compared with this pack's path first, so the callback clears only its own entry.
    if (gate.in_flight == remote) gate.in_flight.clear();
    if (made) gate.last_made = remote;
  });
  return remote;
}

void CopyDiagnosisToClipboard(const std::string& remote_path, const std::string& error_code_text) {
  // The text is copied as it is, with its terminating NUL, size() + 1 bytes.
  const std::string text = fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", remote_path,
                                       static_cast<uint32_t>(MultiInst::GetInstance().GetChannelId()), error_code_text);
  // Each guard field is set as soon as its resource is held and cleared once that resource is
  // released or handed over, so at any throw the guard holds just what is left to undo.
  ClipboardGuard guard;
  try {
    if (!::OpenClipboard(nullptr)) throw base::clipboard::ClipboardException("OpenClipboard fail", ::GetLastError());
    guard.opened = true;
    ::EmptyClipboard();
    guard.memory = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, text.size() + 1);
    if (!guard.memory) throw base::clipboard::ClipboardException("GlobalAlloc fail", ::GetLastError());
    void* locked = ::GlobalLock(guard.memory);
    if (!locked) throw base::clipboard::ClipboardException("GlobalLock fail", ::GetLastError());
    std::memcpy(locked, text.c_str(), text.size() + 1);
    ::SetLastError(0);
    if (!::GlobalUnlock(guard.memory) && ::GetLastError() != 0) {
      throw base::clipboard::ClipboardException("GlobalUnlock fail", ::GetLastError());
    }
    if (!::SetClipboardData(CF_TEXT, guard.memory)) {
      throw base::clipboard::ClipboardException("SetClipboardData fail", ::GetLastError());
    }
    guard.memory = nullptr;  // the clipboard owns it now
    ::CloseClipboard();
    guard.opened = false;
  } catch (const base::clipboard::ClipboardException&) {
    // The user finds nothing new on the clipboard; the guard undoes what was done.
  }
}

void OpenLinkWithDiagnosis(const std::string& url_utf8, bool with_diagnosis) {
  FeedbackSeams::open_url.Get()(Utf8ToWide(url_utf8));
  // The link opens first; the diagnosis start and the clipboard copy follow it.
  if (with_diagnosis) CopyDiagnosisToClipboard(StartDiagnosisUpload(), MakeErrorCodeText());
}

std::string BuildClientInfo() {
  CpuVendor vendor = kCpuVendorUnknown;
  std::string brand;
  GetCpuVendorAndBrand(vendor, brand);
  std::set<std::string> devices;
  // The set drops duplicate display device strings and sorts the rest, so one machine always
  // yields the same text.
  for (const std::wstring& device : diagnosis::EnumDisplayDeviceStrings()) devices.insert(WideToUtf8(device));
  std::string joined;
  for (const std::string& device : devices) {
    if (!joined.empty()) joined += ";";
    joined += device;
  }
  MEMORYSTATUSEX memory{sizeof(memory)};
  // Total physical memory shifted right by 30 is whole GiB rounded down, e.g. 17,179,869,184 bytes
  // gives 16; a failed query gives 0.
  const uint64_t gib = ::GlobalMemoryStatusEx(&memory) ? (memory.ullTotalPhys >> 30) : 0;
  return fmt::format("{}|{}|{}", brand, joined, gib);
}

std::string BuildFeedbackUrl(const std::string& device_id, const std::string& tag, const std::string& custom_text,
                             const std::string& extra_text, const std::string& client_version) {
  // The last four characters, or the whole id when it has four or fewer; e.g. "abcdef12" gives
  // "ef12".
  const std::string last_four = device_id.size() > 4 ? device_id.substr(device_id.size() - 4) : device_id;
  std::string version = client_version;
  // An empty version is built from the installed main and component versions.
  if (version.empty()) {
    MultiInst& inst = MultiInst::GetInstance();
    version = fmt::format("{}|{}|{}", WideToUtf8(inst.GetMainVersion()),
                          WideToUtf8(inst.GetComponentVersion(kCorvaneKind)), "Pelkrow");
  }
  // The array's order is the query's key order. The avatar value is wrapped in quotes before
  // encoding. customInfo always has six '|'-separated fields: tag, custom text, extra text, two
  // literal nulls and 0.
  const std::pair<const char*, std::string> members[] = {
      {"nickname", fmt::format("{}{}", "隐士", last_four)},
      {"avatar", fmt::format("\"{}\"", CORVANE_FEEDBACK_AVATAR_URL)},
      {"openid", device_id},
      {"clientInfo", BuildClientInfo()},
      {"clientVersion", version},
      {"osVersion", fmt::format("windows|{}", GetOsVersionString())},
      {"customInfo", fmt::format("{}|{}|{}|{}|{}|{}", NullWhenEmpty(tag), NullWhenEmpty(custom_text),
                                 NullWhenEmpty(extra_text), "null", "null", 0)},
  };
  std::string url = fmt::format("{}/product/{}", CORVANE_FEEDBACK_SITE_URL, CORVANE_FEEDBACK_PRODUCT_ID);
  // The first key follows '?' and each later one '&'; only the values are encoded, the keys being
  // fixed literals.
  char separator = '?';
  for (const auto& [key, value] : members) {
    url += separator;
    url += key;
    url += '=';
    url += UrlEncode(value);
    separator = '&';
  }
  return url;
}

void OpenFeedbackPage(bool with_diagnosis) {
  std::string custom;
  if (with_diagnosis) {
    // With a diagnosis, the pack's remote path fills the custom-text slot and also goes to the
    // clipboard with the error code text; without one, the error code text fills that slot.
    custom = StartDiagnosisUpload();
    CopyDiagnosisToClipboard(custom, MakeErrorCodeText());
  } else {
    custom = MakeErrorCodeText();
  }
  // Read once per process and reused by later calls.
  static const std::string version = GetModuleVersion();
  const std::string url = BuildFeedbackUrl(FeedbackSeams::device_id.Get()(), "corvane-install", custom, "", version);
  FeedbackSeams::open_url.Get()(Utf8ToWide(url));
}

#pragma once
// The feedback entry points of the message and feedback boxes: the support link or the feedback
// page, each optionally with a diagnosis pack that is collected and uploaded in the background
// and named on the clipboard.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/seam.h"

// Starts a diagnosis pack unless one started less than 60 s ago or one is still being made, and
// answers the remote path of the pack it started, or else of the pack in flight or last made.
std::string StartDiagnosisUpload();
// "corvane/diagnosis/<local date %Y/%m/%d>/<device id>/<ticks>.7z"
std::string MakeDiagnosisRemotePath(const std::string& ticks);
// "code-<exit code>-d0-0-d1-0-d2-0-d3-0"
std::string MakeErrorCodeText();
// The three-line text naming the pack, as CF_TEXT. Failures leave the clipboard alone.
void CopyDiagnosisToClipboard(const std::string& remote_path, const std::string& error_code_text);
void OpenLinkWithDiagnosis(const std::string& url_utf8, bool with_diagnosis);
void OpenFeedbackPage(bool with_diagnosis);
// Every query value is URL-encoded.
std::string BuildFeedbackUrl(const std::string& device_id, const std::string& tag, const std::string& custom_text,
                             const std::string& extra_text, const std::string& client_version);
// clientInfo: "<processor brand>|<display devices, sorted, distinct, ';'-joined>|<GiB>".
std::string BuildClientInfo();

// Machine and process access, replaceable by tests.
struct FeedbackSeams {
  // System time in 100 ns units since 1970 (names of packs).
  static base::Seam<std::function<uint64_t()>> ticks;
  // Monotonic time for the 60 s rule.
  static base::Seam<std::function<std::chrono::steady_clock::time_point()>> monotonic;
  // Runs the collection and upload of one pack; calls `done` when it ends, telling whether the
  // pack was made. The default runs them on a detached thread.
  using Worker = std::function<void(std::string remote, std::wstring local, std::function<void(bool made)> done)>;
  static base::Seam<Worker> worker;
  // Opens a web address in the user's browser.
  static base::Seam<std::function<void(const std::wstring&)>> open_url;
  static base::Seam<std::function<std::string()>> device_id;
};

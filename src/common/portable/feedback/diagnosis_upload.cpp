#include "portable/feedback/diagnosis_upload.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/entry_guard.h"
#include "base/user_rights.h"
#include "data/gateway_hosts.h"
#include "log/logger.h"
#include "portable/feedback/diagnosis_files.h"
#include "portable/webclient/curl_client.h"

namespace diagnosis {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// Takes `min` to `max` characters that `accept` allows, then the literal `tail`, off the front of `text`.
bool Take(std::string_view& text, size_t min, size_t max, bool (*accept)(char), std::string_view tail) {
  size_t n = 0;
  while (n < text.size() && n < max && accept(text[n])) ++n;
  if (n < min || text.substr(n, tail.size()) != tail) return false;
  text.remove_prefix(n + tail.size());
  return true;
}

}  // namespace

// "corvane/diagnosis/<yyyy>/<mm>/<dd>/<32 lower-case hex>/<1 to 20 digits>.7z", nothing more.
bool IsValidRemotePath(const std::string& remote_path) {
  std::string_view rest = remote_path;
  constexpr std::string_view kPrefix = "corvane/diagnosis/";
  if (rest.substr(0, kPrefix.size()) != kPrefix) return false;
  rest.remove_prefix(kPrefix.size());
  return Take(rest, 4, 4, IsDigit, "/") && Take(rest, 2, 2, IsDigit, "/") && Take(rest, 2, 2, IsDigit, "/") &&
         Take(rest, 32, 32, IsLowerHex, "/") && Take(rest, 1, 20, IsDigit, ".7z") && rest.empty();
}

bool Upload(const std::string& remote_path, const std::wstring& archive_path) {
  // The pack lies in the user's temp and is opened again by its name, its folder no longer
  // held: opened with the user's rights, it can only be what the user could read anyway. The
  // upload itself runs without them.
  base::ScopedHandle pack;
  // The system's error when the pack is there but cannot be opened (held by another, refused).
  DWORD open_error = ERROR_SUCCESS;
  {
    base::UserRightsScope rights("diagnosis pack read");
    if (!rights.ok()) return false;
    if (!IsPlainFile(PathAttributesNoFollow(archive_path))) return false;
    // Opened as the name stands (a link put there since the look is opened as the link) and
    // judged on the handle; should the name reach a pipe, its server may learn who reads (with a
    // split token, the administrator's own logon) but never act as them.
    pack = base::OpenEntryNoFollow(archive_path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN);
    if (!pack) {
      // A pack that exists and cannot be read is a failed upload, not a missing one: it goes on
      // to the transfer, which reports it unreadable (its "cgi_monitor" event) without sending.
      open_error = ::GetLastError();
    } else {
      const std::optional<base::EntryFacts> facts = base::g_entry_facts.Get()(pack.get());
      if (!facts || (facts->attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        LOG("upload diagnosis refused, the pack is not a plain file");
        return false;
      }
    }
  }
  if (!IsValidRemotePath(remote_path)) {
    LOG("upload diagnosis refused, remote path of unexpected form");
    return false;
  }
  const data::GatewayHosts hosts = data::CurrentGatewayHosts();
  const std::string& host = data::IsApiDebugMode() && !hosts.test.empty() ? hosts.test : hosts.production;
  const std::string url = host + "/upload/callback_log?remote_path=" + remote_path;
  const HttpResult result = CurlUploadOpenFile(url, std::move(pack), archive_path);
  if (open_error != ERROR_SUCCESS) {
    LOG("upload diagnosis fail, error code [{}], http code [{}], the pack cannot be opened: {}", result.error_code,
        result.http_code, open_error);
    return false;
  }
  if (result.http_code >= 400 || result.error_code != 0) {
    LOG("upload diagnosis fail, error code [{}], http code [{}]", result.error_code, result.http_code);
    return false;
  }
  return true;
}

}  // namespace diagnosis

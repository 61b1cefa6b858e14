#include "portable/feedback/diagnosis_upload.h"

#include <regex>

#include "data/gateway_hosts.h"
#include "log/logger.h"
#include "portable/feedback/diagnosis_files.h"
#include "portable/webclient/curl_client.h"

namespace diagnosis {

bool IsValidRemotePath(const std::string& remote_path) {
  static const std::regex pattern(R"(corvane/diagnosis/\d{4}/\d{2}/\d{2}/[0-9a-f]{32}/\d{1,20}\.7z)");
  return std::regex_match(remote_path, pattern);
}

bool Upload(const std::string& remote_path, const std::wstring& archive_path) {
  if (!IsPlainFile(PathAttributesNoFollow(archive_path))) return false;
  if (!IsValidRemotePath(remote_path)) {
    LOG("upload diagnosis refused, remote path of unexpected form");
    return false;
  }
  const data::GatewayHosts hosts = data::CurrentGatewayHosts();
  const std::string& host = data::IsApiDebugMode() && !hosts.test.empty() ? hosts.test : hosts.production;
  const std::string url = host + "/upload/callback_log?remote_path=" + remote_path;
  const HttpResult result = CurlUploadFile(url, archive_path);
  if (result.http_code >= 400 || result.error_code != 0) {
    LOG("upload diagnosis fail, error code [{}], http code [{}]", result.error_code, result.http_code);
    return false;
  }
  return true;
}

}  // namespace diagnosis

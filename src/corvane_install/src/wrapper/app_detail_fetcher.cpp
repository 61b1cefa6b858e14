#include "wrapper/app_detail_fetcher.h"

#include <filesystem>
#include <system_error>

#include "wrapper/picture_check.h"

AppDetailFetcher::Result AppDetailFetcher::Fetch(const Tools& tools, const std::string& app_id,
                                                 const std::wstring& logo_path) {
  Result result;
  result.app_id = app_id;
  result.detail = tools.get_app_detail ? tools.get_app_detail(app_id) : std::nullopt;
  if (result.detail && !result.detail->downloader_icon.empty() && !logo_path.empty() && tools.download) {
    const HttpResult transfer = tools.download(result.detail->downloader_icon, logo_path);
    std::error_code ec;
    if (transfer.TransferOk() && std::filesystem::exists(logo_path, ec)) {
      result.logo_path = logo_path;
      // One the decoder refuses leaves the logo blank: the log says so, and where it came from.
      CheckFetchedPicture("logo", result.detail->downloader_icon, logo_path);
    }
  }
  return result;
}

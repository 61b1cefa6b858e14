#pragma once
// The app-detail request and the logo download, on the calling thread.

#include <functional>
#include <optional>
#include <string>

#include "data/app_detail.h"
#include "portable/webclient/http_result.h"

struct AppDetailFetcher {
  struct Result {
    std::string app_id;
    std::optional<AppDetail> detail;
    std::wstring logo_path;  // empty when the logo was not fetched
  };
  struct Tools {
    std::function<std::optional<AppDetail>(const std::string& app_id)> get_app_detail;
    std::function<HttpResult(const std::string& url, const std::wstring& path)> download;
  };

  // The detail, then (with a logo path) the logo into that file.
  static Result Fetch(const Tools& tools, const std::string& app_id, const std::wstring& logo_path);
};

#include "wrapper/carousel.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/admin_folder.h"
#include "base/no_follow_tree.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "log/logger.h"
#include "wrapper/path_guard.h"

namespace fs = std::filesystem;

std::wstring CarouselDownload::PictureFor(int slot) {
  std::lock_guard lock(mutex);
  if (!finished || slot < 0 || static_cast<size_t>(slot) >= items.size()) return {};
  for (const auto& item : items) {
    if (!item.done) return {};
  }
  return items[static_cast<size_t>(slot)].local_path;
}

bool CarouselDownload::WaitFinished(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, bound, [&] { return finished; });
}

std::wstring CarouselFolder(const std::wstring& temp_resources, uint64_t channel_id, const std::string& app_id) {
  std::string name;
  if (app_id.empty()) {
    name = fmt::format("{}_Corvane", channel_id);
  } else if (IsPlainAppId(app_id)) {
    name = fmt::format("{}_{}", channel_id, app_id);
  } else {
    LOG("carousel: refused app id");
    return {};
  }
  return JoinUnder(temp_resources, Utf8ToWide(name)).value_or(L"");
}

namespace {

// The folder lies in the user's temp: whatever is in it is removed without following a link.
// A removal that leaves something behind (a file still open elsewhere) is tried again a few times.
void RemoveFolder(const std::wstring& folder) {
  for (int attempt = 0; attempt <= 10; ++attempt) {
    if (base::RemoveTreeNoFollow(folder)) return;
  }
}

}  // namespace

void DownloadCarouselImages(const std::wstring& folder, std::vector<CarouselItem> items,
                            const CarouselDownloadTools& tools, CarouselDownload& state) {
  // The pictures are fetched by name: into a folder that nobody but the administrators can
  // change when this process is elevated, held until they are all written.
  base::ScopedHandle held;
  if (!folder.empty()) {
    RemoveFolder(folder);
    std::error_code ec;
    fs::create_directories(fs::path(folder).parent_path(), ec);
    if (const DWORD error = base::PrepareFilledFolder(folder, &held); error != ERROR_SUCCESS) {
      LOG("carousel folder refused: {}", error);
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    CarouselItem& item = items[i];
    item.done = false;
    if (!held) continue;
    const std::wstring path = (fs::path(folder) / fmt::format(L"carousel_{}.png", i)).wstring();
    item.local_path = path;
    base::RemoveTreeNoFollow(path);
    HttpResult result = tools.curl_download ? tools.curl_download(item.url, path) : HttpResult{};
    const bool first_ok = tools.curl_download && result.TransferOk();
    if (!first_ok && tools.winhttp_download) {
      result = tools.winhttp_download(item.url, path);
      LOG("carousel {} second transfer {} {}", i, result.http_code, result.error_code);
    }
    // A picture that only the second transfer fetched is not shown.
    item.done = first_ok && base::PathAttributesNoFollow(path) != 0;
  }
  {
    std::lock_guard lock(state.mutex);
    state.items = std::move(items);
    state.finished = true;
  }
  state.cv.notify_all();
}

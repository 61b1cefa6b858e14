#include "wrapper/carousel.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/xchar.h>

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

// Removes the folder; a folder that is not empty is emptied and tried again a few times.
void RemoveFolder(const std::wstring& folder) {
  std::error_code ec;
  // A link in place of the folder goes itself; what it points at stays.
  const auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(status)) return;
  if (fs::is_symlink(status) || !fs::is_directory(status)) {
    fs::remove(folder, ec);
    return;
  }
  for (int attempt = 0; attempt <= 10; ++attempt) {
    if (::RemoveDirectoryW(folder.c_str())) return;
    const DWORD error = ::GetLastError();
    if (error != ERROR_DIR_NOT_EMPTY && error != ERROR_ACCESS_DENIED) return;
    // remove_all does not follow links inside the folder.
    for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

void DownloadCarouselImages(const std::wstring& folder, std::vector<CarouselItem> items,
                            const CarouselDownloadTools& tools, CarouselDownload& state) {
  if (!folder.empty()) {
    RemoveFolder(folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    CarouselItem& item = items[i];
    item.done = false;
    if (folder.empty()) continue;
    const std::wstring path = (fs::path(folder) / fmt::format(L"carousel_{}.png", i)).wstring();
    item.local_path = path;
    std::error_code ec;
    fs::remove_all(path, ec);
    HttpResult result = tools.curl_download ? tools.curl_download(item.url, path) : HttpResult{};
    const bool first_ok = tools.curl_download && result.TransferOk();
    if (!first_ok && tools.winhttp_download) {
      result = tools.winhttp_download(item.url, path);
      LOG("carousel {} second transfer {} {}", i, result.http_code, result.error_code);
    }
    // A picture that only the second transfer fetched is not shown.
    item.done = first_ok && fs::exists(path, ec);
  }
  {
    std::lock_guard lock(state.mutex);
    state.items = std::move(items);
    state.finished = true;
  }
  state.cv.notify_all();
}

/*
 * Downloads the installing card's pictures on a worker thread into a freshly made folder it holds,
 * then hands the items and the folder to a shared CarouselDownload record under its mutex. The
 * window reads slots through PictureFor, may wait with WaitFinished and calls Close when it goes;
 * whichever of Close and the download's end comes second removes the folder.
 */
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
#include "product/folders.h"
#include "wrapper/path_guard.h"
#include "wrapper/picture_check.h"

namespace fs = std::filesystem;

std::wstring CarouselDownload::PictureFor(int slot) {
  std::lock_guard lock(mutex);
  // One item not done leaves every slot empty, so the carousel shows all its pictures or none.
  if (!finished || slot < 0 || static_cast<size_t>(slot) >= items.size()) return {};
  for (const auto& item : items) {
    if (!item.done) return {};
  }
  return items[static_cast<size_t>(slot)].local_path;
}

bool CarouselDownload::WaitFinished(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex);
  // False when the bound passes before the download finished; the predicate covers spurious
  // wakeups.
  return cv.wait_for(lock, bound, [&] { return finished; });
}

void CarouselDownload::Close() {
  base::ScopedHandle held;
  std::wstring path;
  {
    std::lock_guard lock(mutex);
    closed = true;
    if (!finished) return;  // the download removes it when it ends
    held = std::move(folder);
    path = std::move(folder_path);
  }
  // Removed outside the lock, so the file-system work never blocks PictureFor or the download's
  // hand-over.
  RemovePictureFolder(&held, path);
}

std::wstring CarouselFolder(const std::wstring& temp_resources, uint64_t channel_id, const std::string& app_id) {
  std::string name;
  if (app_id.empty()) {
    // Channel 7 with no app id gives "7_Corvane"; with the plain id "abc", "7_abc".
    name = fmt::format("{}_Corvane", channel_id);
  } else if (IsPlainAppId(app_id)) {
    name = fmt::format("{}_{}", channel_id, app_id);
  } else {
    LOG("carousel: refused app id");
    return {};
  }
  return JoinUnder(temp_resources, Utf8ToWide(name)).value_or(L"");
}

unsigned long MakePictureFolder(const std::wstring& plain, std::wstring* made, base::ScopedHandle* held) {
  const fs::path path(plain);
  DWORD error = ERROR_SUCCESS;
  const std::wstring parent = GetPrivateFoldersParent(path.parent_path().wstring(), &error);
  // A failure that sets no error still returns ERROR_PATH_NOT_FOUND, so an empty parent is never
  // reported as success.
  if (parent.empty()) return error != ERROR_SUCCESS ? error : ERROR_PATH_NOT_FOUND;
  // Only a process without rights uses (and so makes) the folder in the user's temp.
  if (parent == path.parent_path().wstring()) EnsureDirectory(parent);
  return base::CreateUniqueFolder(parent, path.filename().wstring(), base::FolderRights::kPrivate, made, held);
}

void RemovePictureFolder(base::ScopedHandle* held, const std::wstring& made) {
  held->reset();
  if (made.empty()) return;
  if (!base::RemoveTreeNoFollow(made)) LOG("picture folder not removed: {}, {}", WideToUtf8(made), ::GetLastError());
}

void DownloadCarouselImages(const std::wstring& folder, std::vector<CarouselItem> items,
                            const CarouselDownloadTools& tools, CarouselDownload& state) {
  // The pictures are fetched by name: into a folder made afresh, held while the window shows them.
  base::ScopedHandle held;
  std::wstring made;
  if (!folder.empty()) {
    if (const DWORD error = MakePictureFolder(folder, &made, &held); error != ERROR_SUCCESS) {
      LOG("carousel folder not made: {}", error);
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    CarouselItem& item = items[i];
    item.done = false;
    // Without a made folder nothing is downloaded and every item stays not done.
    if (!held) continue;
    // Named by index, carousel_0.png, carousel_1.png and so on, so slot k of PictureFor is item k.
    const std::wstring path = (fs::path(made) / fmt::format(L"carousel_{}.png", i)).wstring();
    item.local_path = path;
    HttpResult result = tools.curl_download ? tools.curl_download(item.url, path) : HttpResult{};
    const bool first_ok = tools.curl_download && result.TransferOk();
    if (!first_ok && tools.winhttp_download) {
      result = tools.winhttp_download(item.url, path);
      LOG("carousel {} second transfer {} {}", i, result.http_code, result.error_code);
    }
    // A picture that only the second transfer fetched is not shown.
    item.done = first_ok && base::PathAttributesNoFollow(path) != 0;
    // One the decoder refuses leaves its slide blank: the log says so, and where it came from.
    if (item.done) CheckFetchedPicture(fmt::format("carousel {}", i).c_str(), item.url, path);
  }
  bool closed = false;
  {
    std::lock_guard lock(state.mutex);
    closed = state.closed;
    // The items are handed over even when closed, so waiters see a finished record; only the
    // folder is withheld, and it is removed below.
    state.items = std::move(items);
    if (!closed) {
      state.folder = std::move(held);
      state.folder_path = made;
    }
    state.finished = true;
  }
  // Notified after the lock is let go, so woken waiters can take it at once.
  state.cv.notify_all();
  if (closed) RemovePictureFolder(&held, made);
}

#pragma once
// The installing card's pictures downloaded from the configured URLs. The download runs on a
// detached thread of its own; the window reads the result only through this record, under its
// lock, so that a picture is never taken before its path is written.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/scoped_handle.h"
#include "install_config.h"
#include "portable/webclient/http_result.h"

struct CarouselDownload {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<CarouselItem> items;
  base::ScopedHandle folder;  // where the pictures are, held (no delete sharing)
  std::wstring folder_path;   // its path
  bool finished = false;
  bool closed = false;  // the window has gone: the folder is removed once it is handed over

  // The local picture of slot k when every item is done and k is one of them; else empty.
  std::wstring PictureFor(int slot);
  bool WaitFinished(std::chrono::milliseconds bound);
  // At the window's close: the pictures' folder goes now, or, while the download still runs,
  // when the download ends.
  void Close();
};

struct CarouselDownloadTools {
  std::function<HttpResult(const std::string& url, const std::wstring& path)> curl_download;
  std::function<HttpResult(const std::string& url, const std::wstring& path)> winhttp_download;
};

// The name the pictures' folder is made after: "<temp resources>\<channel>_<app id or Corvane>"; empty when
// the app id is not a plain name or the result would leave the temporary folder.
std::wstring CarouselFolder(const std::wstring& temp_resources, uint64_t channel_id, const std::string& app_id);

// Makes a folder for pictures the window fetches by name: "<name of plain>.<32 hexadecimal
// digits>", a name never used before (what stands at the plain name is never entered), in the
// private folders' parent with administrators-only rights when elevated, else beside `plain`
// in the user's own folder. Held by `held` (no delete sharing) while the pictures are used;
// its path goes to `made`. 0, or a Win32 error.
unsigned long MakePictureFolder(const std::wstring& plain, std::wstring* made, base::ScopedHandle* held);
// Lets go of a folder MakePictureFolder made and removes it, never following a link (the
// pictures are the window's alone); a folder that stays is logged.
void RemovePictureFolder(base::ScopedHandle* held, const std::wstring& made);

// Body of the download thread: makes a new folder "<folder>.<unique>" (in the private folders'
// parent when elevated), fetches every item into it and hands the result and the held folder
// over to `state`; removes the folder instead when the window closed meanwhile.
void DownloadCarouselImages(const std::wstring& folder, std::vector<CarouselItem> items,
                            const CarouselDownloadTools& tools, CarouselDownload& state);

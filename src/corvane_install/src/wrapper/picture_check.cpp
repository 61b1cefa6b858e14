/*
 * Logs why a picture fetched from the network does not decode. UrlHostForLog keeps only the host
 * of the URL, and CheckFetchedPicture reads the file with the same size bound the window uses,
 * then asks the PNG decoder.
 */
#include "wrapper/picture_check.h"

#include <algorithm>

#include "log/logger.h"
#include "paint_manager.h"
#include "png_image.h"

std::string UrlHostForLog(const std::string& url) {
  const size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  // The host ends at the first path, query, fragment or backslash after the scheme, or at the end
  // of the string.
  const size_t end = std::min(url.find_first_of("/?#\\", start), url.size());
  // Whatever stands before an '@' is a user's name and password.
  if (const size_t at = url.rfind('@', end); at != std::string::npos && at >= start) start = at + 1;
  std::string host = url.substr(start, end - start);
  // In "[::1]:80" the ']' is at 4, so the host is "[::1]"; without a ']' the min keeps the whole
  // text.
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, std::min(host.find(']'), host.size() - 1) + 1);  // "[::1]", without its port
  } else {
    // A host with no ':' is kept whole, because substr with npos takes everything.
    host = host.substr(0, host.find(':'));
  }
  return host.empty() ? "(no host)" : host;
}

bool CheckFetchedPicture(const char* what, const std::string& url, const std::wstring& path) {
  std::string why;
  // The bound is kMaxPictureFileSize; a file that cannot be read or is too large fails before it
  // is decoded.
  if (const auto bytes = DuiLib::CPaintManagerUI::LoadResource(path, DuiLib::kMaxPictureFileSize); !bytes) {
    why = "unreadable or larger than the bound";
  } else if (DuiLib::DecodePng(bytes->data(), bytes->size(), &why)) {
    return true;
  }
  LOG("{} picture from {} refused: {}", what, UrlHostForLog(url), why);
  return false;
}

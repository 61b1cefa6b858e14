#include "base/parse_url.h"

namespace {

bool IsKeyStop(char c) { return c == '?' || c == '&' || c == '='; }
bool IsValueStop(char c) { return c == '?' || c == '&'; }

}  // namespace

UrlParts ParseUrl(const std::string& url) {
  UrlParts parts;
  const auto question = url.rfind('?');
  // The base needs at least one character before the "?".
  if (question != std::string::npos && question > 0) parts.base = url.substr(0, question);

  // Pairs are looked for in the whole URL: a run of key characters that ends at "=", then
  // the value up to the next "?" or "&".
  const size_t n = url.size();
  size_t i = 0;
  while (i < n) {
    if (IsKeyStop(url[i])) {
      ++i;
      continue;
    }
    size_t key_end = i;
    while (key_end < n && !IsKeyStop(url[key_end])) ++key_end;
    if (key_end == n || url[key_end] != '=') {
      i = key_end;
      continue;
    }
    size_t value_end = key_end + 1;
    while (value_end < n && !IsValueStop(url[value_end])) ++value_end;
    parts.query[url.substr(i, key_end - i)] = url.substr(key_end + 1, value_end - key_end - 1);
    i = value_end;
  }
  return parts;
}

#pragma once
// Splits a URL into its base (everything before the last "?") and its key=value pairs.

#include <string>
#include <unordered_map>

struct UrlParts {
  std::string base;
  std::unordered_map<std::string, std::string> query;
};

// A plain scanner: linear in the URL's length and without recursion, so a URL of any
// length is safe. Keys and values are taken as they stand (no percent-decoding); a later
// key overwrites an earlier one.
UrlParts ParseUrl(const std::string& url);

#pragma once
// The support group's number and invitation link, from the recall service with built-in
// values behind it.

#include <string>

#include <nlohmann/json.hpp>

namespace data {

struct FeedbackGroupCfg {
  std::string number;
  std::string link;
};

extern const char kFallbackWubboNumber[];
extern const char kFallbackWubboLink[];
// The shell opens the link: longer ones are not taken from a server.
inline constexpr size_t kMaxWubboLinkLength = 2048;

// Never fails: what could not be read keeps its built-in value.
FeedbackGroupCfg FetchWubboGroupCfg(const std::string& scene);
// An http or https link of bounded length without control characters.
bool IsAcceptableWubboLink(const std::string& link);

}  // namespace data

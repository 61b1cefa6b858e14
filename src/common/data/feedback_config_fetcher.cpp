/*
 * Fetches the support group's number and invitation link from the recall service and checks them
 * before use. FetchWubboGroupCfg starts from the built-in pair, asks FetchCvnRecall for the
 * feedback command and hands any payload to ReadWubboGroupCfg. That function parses the bounded
 * "content" text and takes its first element. It turns the element's number into decimal text and
 * keeps its link only when IsAcceptableWubboLink passes it. Every failure along the way is logged
 * and leaves the remaining fields at their built-in values.
 */
#include "data/feedback_config_fetcher.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "base/bounded_json.h"
#include "data/cvn_recall_fetcher.h"
#include "log/logger.h"

namespace data {

const char kFallbackWubboNumber[] = "731452986";
const char kFallbackWubboLink[] =
    "http://qm.wubbo-im.example/jgc?_wv=1027&k=rCy5-hHgMZWhSlJmQGQaU9R1GxU5TBkn&authKey=ZJZI1eKC9IW4h4aC2dXveELB%2FN6A69P9%2Fv2XAfLD7w5OhQ8k5zlV74mnFJan1M7Idg&noverify=0&group_code=731452986";

namespace {

using nlohmann::json;

constexpr char kRecallCmd[] = "RecallBbsFeedbackCfg";
constexpr char kRecallBid[] = "cvnpcclient";
// 2^64: the first value an unsigned 64-bit number cannot hold.
constexpr double kUnsigned64Limit = 18446744073709551616.0;

// The group number as an unsigned 64-bit number, in decimal; a fractional one is cut to its
// whole part. A negative number, one beyond 64 bits or a value that is no number is refused.
std::string GroupNumberText(const json& value) {
  // Checked first because nlohmann also reports an unsigned value as an integer, so values above
  // the signed 64-bit range never go through get<int64_t>.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) {
    const auto number = value.get<int64_t>();
    // A negative integer falls out of this branch to the out_of_range throw at the end; for
    // example, -5.
    if (number >= 0) return std::to_string(number);
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    // The upper bound is strict because 2^64 itself does not fit, and NaN and infinities fail
    // isfinite. For example, 731452986.0 gives "731452986" and 12.7 gives "12".
    if (std::isfinite(number) && number >= 0 && number < kUnsigned64Limit) {
      return std::to_string(static_cast<uint64_t>(number));
    }
  } else {
    // Strings, booleans, objects, arrays and null all end here.
    throw std::invalid_argument("wubbo_number is not a number");
  }
  throw std::out_of_range("wubbo_number is negative or beyond 64 bits");
}

// Only the text's ASCII letters are lowered, so the prefix must be given in lower case; a text
// shorter than the prefix never matches.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsAcceptableWubboLink(const std::string& link) {
  if (link.size() > kMaxWubboLinkLength) return false;
  for (const char c : link) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x80 and above pass, so UTF-8 text is kept; only C0 control bytes and DEL are refused.
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  size_t host_start = 0;
  if (StartsWithNoCase(link, "https://")) {
    host_start = 8;
  } else if (StartsWithNoCase(link, "http://")) {
    host_start = 7;
  } else {
    return false;
  }
  return host_start < link.size() && link[host_start] != '/';
}

namespace {

// The reading rule on a recall payload, into `cfg`: what was read before a failure stays, and
// the failure is thrown.
void ReadWubboGroupCfg(const json& payload, FeedbackGroupCfg& cfg) {
  // at() and get<std::string>() throw on a missing or non-text "content"; those errors, like the
  // checks below, reach the catch in FetchWubboGroupCfg.
  const json document = base::ParseBoundedJson(payload.at("content").get<std::string>());
  json element;
  if (document.is_array()) {
    // An empty array, like null, leaves element null, and the object check below then fails.
    if (!document.empty()) element = document.front();
  } else if (!document.is_null()) {
    throw std::invalid_argument("content is neither an array nor null");
  }
  if (!element.is_object()) throw std::invalid_argument("element 0 has no wubbo_number");
  // The number is stored before the link is checked, so a good number with a bad link leaves the
  // server's number beside the built-in link.
  cfg.number = GroupNumberText(element.at("wubbo_number"));
  std::string link = element.at("wubbo_group_link").get<std::string>();
  if (!IsAcceptableWubboLink(link)) throw std::invalid_argument("wubbo_group_link is not an acceptable web link");
  cfg.link = std::move(link);
}

}  // namespace

FeedbackGroupCfg FetchWubboGroupCfg(const std::string& scene) {
  // Built-in values come first, so every early return still yields a usable pair.
  FeedbackGroupCfg cfg{kFallbackWubboNumber, kFallbackWubboLink};
  // The filter asks for entries with error code "0" and this scene; an empty scene is sent as a
  // fixed placeholder text.
  const json conditions = {{"error_code", {{"repStr", json::array({"0"})}}},
                           {"scene", {{"repStr", json::array({scene.empty() ? std::string("unkown") : scene})}}}};
  const std::optional<json> payload = FetchCvnRecall(kRecallCmd, kRecallBid, conditions);
  // With no payload from the recall service, the built-in pair is returned unchanged.
  if (!payload) return cfg;
  try {
    ReadWubboGroupCfg(*payload, cfg);
  } catch (const std::exception& e) {
    // Logged and swallowed, so the caller always gets a pair.
    LOG("FetchWubboGroupCfg json parse error, {}", e.what());
  }
  return cfg;
}

}  // namespace data

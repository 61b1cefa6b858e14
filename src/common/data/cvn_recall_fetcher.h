#pragma once
// The store's recall service: configuration items chosen by a command and conditions.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace data {

inline constexpr char kRecallPath[] = "/pccvnopen/pccvn_recall";
// Replies longer than this are refused before they are parsed.
inline constexpr size_t kMaxRecallReplyBytes = 1024 * 1024;

nlohmann::json RecallExpSceneIds();
std::string MakeRecallRequest(const std::string& cmd, const std::string& bid, const nlohmann::json& condition_list);
// The payload at queue[0].items[0].fieldS (null when the reply has no such path), or
// nothing when the request or the reply failed.
std::optional<nlohmann::json> FetchCvnRecall(const std::string& cmd, const std::string& bid,
                                             const nlohmann::json& condition_list);
// The payload rule on a reply body; throws nlohmann::json::exception on malformed JSON or a
// step through a value of the wrong kind.
nlohmann::json RecallPayload(const std::string& reply_body);

}  // namespace data

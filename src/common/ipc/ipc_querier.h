#pragma once
// Queries: a request packet that names a private response channel, and the wait for the
// bare JSON answer on it.

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "ipc/ipc_packet.h"

namespace ipc {

// kRefused: a reply came that is not JSON or is nested deeper than packets may be.
enum class QueryStatus : int32_t { kAnswered = 0, kNotSent = 2, kTimedOut = 3, kStopping = 4, kRefused = 5 };

struct QueryResult {
  QueryStatus status = QueryStatus::kNotSent;
  Json answer;
};

// "<own executable name>-<new GUID>".
std::string MakeResponseChannelName();

class IpcQuerier {
 public:
  // Runs on its own task thread; the optional is empty for every status but answered and on
  // any error. Destroying the future waits until the query has ended.
  template <typename Result = Json, typename Request = Json>
  static std::future<std::optional<Result>> Query(ClientType to, QueryId query_id, Request request,
                                                  uint64_t timeout_ms, std::optional<bool> global = std::nullopt) {
    return std::async(std::launch::async,
                      [to, query_id, request = std::move(request), timeout_ms, global]() -> std::optional<Result> {
                        try {
                          QueryResult result =
                              QueryImpl(to, static_cast<int32_t>(query_id), Json(request), timeout_ms, global);
                          if (result.status != QueryStatus::kAnswered) return std::nullopt;
                          // Moved, not copied: the JSON library copies a tree recursively.
                          if constexpr (std::is_same_v<Result, Json>) {
                            return std::move(result.answer);
                          } else {
                            return result.answer.template get<Result>();
                          }
                        } catch (...) {
                          return std::nullopt;
                        }
                      });
  }

  // Throws for request texts that are not UTF-8.
  static QueryResult QueryImpl(ClientType to, int32_t query_id, const Json& request, uint64_t timeout_ms,
                               std::optional<bool> global);
};

}  // namespace ipc

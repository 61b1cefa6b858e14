/*
 * Builds a recall request, posts it to the gateway and extracts the payload from the reply.
 * MakeRecallRequest fills in the request body. FetchCvnRecall sends that body with its headers and
 * passes the reply body to RecallPayload, which walks queue[0].items[0].fieldS using Member and
 * First. Transport failures and JSON errors both end in an empty optional after a log line. A
 * reply that lacks that path yields a present null instead.
 */
#include "data/cvn_recall_fetcher.h"

#include "base/bounded_json.h"
#include "base/guid.h"
#include "base/report_port.h"
#include "data/gateway_hosts.h"
#include "log/logger.h"
#include "portable/webclient/curl_client.h"

namespace data {

namespace {

using nlohmann::json;

// A key step as a writable access would take it: null stays null, a missing key is null,
// and anything but an object or null is a wrong kind.
json Member(const json& value, const char* key) {
  // Returns a copy of the member. A missing key and a null parent both give null, so a short reply
  // keeps walking as null. The 305 error reuses the library's wording for a key used on a
  // non-object.
  if (value.is_null()) return nullptr;
  if (!value.is_object()) throw json::type_error::create(305, std::string("cannot use key '") + key + "' on " +
                                                                  value.type_name(), &value);
  const auto found = value.find(key);
  return found == value.end() ? json(nullptr) : *found;
}

json First(const json& value) {
  if (value.is_null()) return nullptr;
  if (!value.is_array()) throw json::type_error::create(305, std::string("cannot use index 0 on ") + value.type_name(),
                                                        &value);
  return value.empty() ? json(nullptr) : value.front();
}

struct HeaderList {
  curl_slist* list = nullptr;
  // Frees the whole list when the request's scope ends, on every return path.
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

json RecallExpSceneIds() { return json::array({"92403"}); }

std::string MakeRecallRequest(const std::string& cmd, const std::string& bid, const json& condition_list) {
  json request;
  request["condition"]["bid"] = bid;
  request["condition"]["listS"] = condition_list;
  request["reqHead"]["cmd"] = cmd;
  request["reqHead"]["expSceneIds"] = RecallExpSceneIds();
  request["reqHead"]["requestId"] = NewGuidString();
  request["reqHead"]["userInfo"]["guid"] = report_port::DeviceId();
  // The output is compact, and invalid UTF-8 in cmd, bid or the conditions is replaced rather than
  // making dump throw.
  return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

json RecallPayload(const std::string& reply_body) {
  const json reply = base::ParseBoundedJson(reply_body);
  // Example: {"queue":[]} gives null, while {"queue":5} throws type_error 305 at the First step.
  return Member(First(Member(First(Member(reply, "queue")), "items")), "fieldS");
}

std::optional<json> FetchCvnRecall(const std::string& cmd, const std::string& bid, const json& condition_list) {
  const GatewayHosts hosts = CurrentGatewayHosts();
  const std::string url = (IsApiDebugMode() ? hosts.test : hosts.production) + kRecallPath;
  const std::string body = MakeRecallRequest(cmd, bid, condition_list);
  HeaderList headers;
  headers.Add("Content-Type: application/json");
  headers.Add("Content-Length: " + std::to_string(body.size()));
  headers.Add("Ual-Access-Businessid: " + bid);
  const HttpResult result = CurlPerformPostBounded(url, headers.list, body, 0, 0, "", kMaxRecallReplyBytes);
  // Any one of these counts as failure; an HTTP error code alone is enough even when a body came
  // back.
  if (result.http_code > 399 || result.error_code != 0 || result.body.empty()) {
    LOG("curl request fail, error_code: {}, http_code: {}", result.error_code, result.http_code);
    return std::nullopt;
  }
  try {
    return RecallPayload(result.body);
  } catch (const json::exception& e) {
    LOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace data

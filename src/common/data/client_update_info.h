#pragma once
// The product's component list as the gateway sends it, and its JSON form (also kept in the
// OEM table).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace data {

struct Component {
  uint64_t size = 0;
  int32_t type = 0;
  std::string name;
  std::string url;
  std::string md5;
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;
};

// Missing keys or wrong types throw nlohmann::json::exception.
void from_json(const nlohmann::json& j, Component& component);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);
void to_json(nlohmann::json& j, const Component& component);
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);

}  // namespace data

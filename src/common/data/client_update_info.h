#pragma once
// The product's component list as the gateway sends it, and its JSON form (also kept in the
// OEM table).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/component_type.h"

namespace data {

struct Component {
  uint64_t size = 0;
  ComponentType type = ComponentType::kOther;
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

// Missing keys, wrong types (a boolean is not a number) and numbers outside their member's
// range throw nlohmann::json::exception. A fractional "size" is truncated.
void from_json(const nlohmann::json& j, Component& component);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);
void to_json(nlohmann::json& j, const Component& component);
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);

}  // namespace data

#include "data/client_update_info.h"

namespace data {

void from_json(const nlohmann::json& j, Component& component) {
  component.size = j.at("size").get<uint64_t>();
  component.type = j.at("type").get<int32_t>();
  component.name = j.at("name").get<std::string>();
  component.url = j.at("url").get<std::string>();
  component.md5 = j.at("md5").get<std::string>();
  component.version = j.at("version").get<std::string>();
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  info.version = j.at("version").get<std::string>();
  info.exp_id.reset();
  if (j.contains("exp_id")) info.exp_id = j.at("exp_id").get<std::string>();
  const nlohmann::json& components = j.at("components");
  if (!components.is_array()) {
    throw nlohmann::json::type_error::create(302, "components must be an array", &components);
  }
  info.components = components.get<std::vector<Component>>();
}

void to_json(nlohmann::json& j, const Component& component) {
  j = nlohmann::json{{"size", component.size}, {"type", component.type}, {"name", component.name},
                     {"url", component.url},   {"md5", component.md5},   {"version", component.version}};
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json{{"version", info.version}, {"components", info.components}};
  if (info.exp_id) j["exp_id"] = *info.exp_id;
}

}  // namespace data

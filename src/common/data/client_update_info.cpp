/*
 * Converts the component list to and from JSON through nlohmann's from_json and to_json hooks, so
 * vector and nested conversions find them by argument lookup. Numbers are read by kind and any
 * fraction is truncated. size must end up non-negative and within 64 bits, and type must fit in 32
 * bits. Strings use the library's own checked get.
 */
#include "data/client_update_info.h"

#include <cmath>
#include <limits>

namespace data {

namespace {

using nlohmann::json;

// A missing key throws out_of_range from at(). Anything that is not a number, booleans included,
// throws type_error 302.
const json& Number(const json& j, const char* key) {
  const json& value = j.at(key);
  if (!value.is_number()) {
    throw json::type_error::create(302, std::string(key) + " must be a number", &value);
  }
  return value;
}

// A negative or too large size would otherwise wrap around and pass every later size check.
uint64_t ReadSize(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    if (value.get<int64_t>() >= 0) return value.get<uint64_t>();
  } else {
    const double d = value.get<double>();
    // The bound is 2^64, the first value a uint64_t cannot hold. Example: 1500.7 gives 1500, while
    // -1.0 or 2^64 throws 406.
    if (std::isfinite(d) && d >= 0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
  }
  throw json::out_of_range::create(406, "size out of range", &value);
}

int32_t ReadType(const json& value) {
  double d = 0;
  if (value.is_number_unsigned()) {
    d = static_cast<double>(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    d = static_cast<double>(value.get<int64_t>());
  } else {
    d = value.get<double>();
  }
  // The negated test also rejects NaN. Any value in range is accepted, including numbers with no
  // named ComponentType, and 2.7 becomes 2.
  if (!(d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())) {
    throw json::out_of_range::create(406, "type out of range", &value);
  }
  return static_cast<int32_t>(d);
}

}  // namespace

void from_json(const nlohmann::json& j, Component& component) {
  component.size = ReadSize(Number(j, "size"));
  component.type = static_cast<ComponentType>(ReadType(Number(j, "type")));
  component.name = j.at("name").get<std::string>();
  component.url = j.at("url").get<std::string>();
  component.md5 = j.at("md5").get<std::string>();
  component.version = j.at("version").get<std::string>();
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  info.version = j.at("version").get<std::string>();
  // Resetting first means an object reused for reading keeps no earlier exp_id. A present exp_id
  // that is not a string throws.
  info.exp_id.reset();
  if (j.contains("exp_id")) info.exp_id = j.at("exp_id").get<std::string>();
  const nlohmann::json& components = j.at("components");
  if (!components.is_array()) {
    throw nlohmann::json::type_error::create(302, "components must be an array", &components);
  }
  // Each element goes through the Component reader above, and an empty array gives an empty list.
  info.components = components.get<std::vector<Component>>();
}

void to_json(nlohmann::json& j, const Component& component) {
  j = nlohmann::json{{"size", component.size}, {"type", ToInt(component.type)}, {"name", component.name},
                     {"url", component.url},   {"md5", component.md5},             {"version", component.version}};
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json{{"version", info.version}, {"components", info.components}};
  if (info.exp_id) j["exp_id"] = *info.exp_id;
}

}  // namespace data

#pragma once
// The display record of one Android app as the gateway describes it (name, icons, type,
// developer, size, introduction), and the request body that asks for it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "data/env_info.h"

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;
  int32_t game_type = 0;
  std::optional<std::string> developer;
  std::optional<std::string> size;
  std::optional<std::string> editor_intro;
};

// The optional members are written only when they hold a value.
void AppDetailToJson(nlohmann::json& value, const AppDetail& detail);
// Strict: every required member with its type, optional members a string when present
// ("game_type" a number, not a boolean). Throws the JSON library's errors otherwise.
AppDetail AppDetailFromJson(const nlohmann::json& value);

struct AppInfoRequest {
  std::string pkg_name;
  EnvInfo env_info;
};

void AppInfoRequestToJson(nlohmann::json& value, const AppInfoRequest& request);

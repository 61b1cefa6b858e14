#pragma once
// The install configuration: the per-build JSON record naming the app to hand over, the
// channel, the front-end mode and the link and autostart choices.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct InstallConfig {
  std::optional<uint64_t> channel_id = 2000;
  std::optional<uint64_t> build_id = 0;
  std::optional<std::string> source_trace = std::string();
  std::optional<int32_t> client_type = -1;
  std::optional<std::string> corvane_main_version = std::string("1.0.0.0");
  std::optional<uint32_t> ctrl_code = 0;
  std::optional<int32_t> app_type = 0;
  std::optional<std::string> app_id = std::string();
  std::optional<std::string> display_name = std::string();
  std::optional<uint32_t> auto_start_market = 1;
  std::optional<uint32_t> create_desktop_link = 1;
  std::optional<uint32_t> create_start_menu_link = 1;
  std::optional<int32_t> auto_authorize = 0;  // command line only, never in the JSON
  std::optional<std::string> client_pseudo_protocol = std::string();
  std::optional<std::vector<std::string>> carousel_image_url = std::vector<std::string>();
  std::optional<int32_t> install_mode = 0;
  std::optional<int32_t> pullup_type = 1;
  std::optional<int32_t> app_pullup_type = 0;
  std::optional<int32_t> install_priority = 0;
  std::optional<nlohmann::json> report_info;
  std::optional<std::string> recommend_id;
  std::optional<std::string> pkgname;
};

// One start-page picture.
struct CarouselItem {
  bool done = false;
  std::string url;
  std::wstring local_path;
};

// Used only when no other base source gives any text.
extern const char kDefaultInstallSourceText[];

// Reads the record's keys from `value`; a present key of the wrong type (null included) throws
// the JSON library's type error. A value that is not an object leaves the record as it is.
void InstallConfigFromJson(const nlohmann::json& value, InstallConfig& config);
// Every member that holds a value, except `auto_authorize`.
nlohmann::json InstallConfigToJson(const InstallConfig& config);

// Each key of `patch` replaces the key of `target`, except that two objects are merged the
// same way at every depth. A null target becomes an object first. Throws the JSON library's
// type error when `patch` is not an object or `target` is neither null nor an object.
void MergeInstallJson(nlohmann::json& target, const nlohmann::json& patch);

// Outside input that later reaches paths, URLs and command lines.
bool IsAcceptableAppId(const std::string& app_id);
bool IsAcceptablePseudoProtocol(const std::string& url);

#pragma once
// The bodies of the messages the store's processes send to the installer, and the app-status
// record a front end receives. Everything read here comes from another process: the readers
// check types, ranges and the rules of each value before a front end sees it.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text_helpers.h"
#include "data/app_install_state.h"

// Body of message 50002: 0 resume, 1 pause, 2 stop.
struct InstallCtrl {
  int32_t code = 0;
  std::optional<std::string> app_id;
  std::optional<std::string> source;

  bool operator==(const InstallCtrl&) const = default;
};

// Body of message 50004.
struct InstallerParams {
  std::string app_id;
  std::string pseudo_protocol;
  std::optional<bool> show;

  bool operator==(const InstallerParams&) const = default;
};

// Body of message 50005: 1 heartbeat, 2 cancelled, 3 passed, 4 failed.
struct CheckEnvironmentResultMessage {
  int32_t result = 0;
  std::optional<std::string> msg;
};

// Request of query 50001.
struct QueryStopDownload {
  std::optional<uint64_t> channel_id;
};

// What OnAppStatus receives: a 50003 record with its status renamed to the installer's event.
struct AppInstallCtrl {
  std::string pkgname;
  std::string status;
  std::string percent;
  std::string completed_length;
  std::string total_length;
  std::string download_speed;
  bool engine_progress = false;
  std::optional<int32_t> game_type = 0;
  std::optional<std::string> engine_name = std::string("UNKNOWN");
  std::optional<int32_t> code;

  bool operator==(const AppInstallCtrl&) const = default;
};

// A value that has the right JSON type but breaks its rule.
class MessageValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits of received values.
inline constexpr size_t kMaxAppIdLength = 256;  // the install-state table's package column
inline constexpr size_t kMaxTextLength = 1024;
inline constexpr size_t kMaxUrlLength = 4096;
inline constexpr char kPseudoProtocolPrefix[] = "corvane://";

// Package and app ids: at most kMaxAppIdLength of [A-Za-z0-9._-] (empty: none given).
bool IsValidAppId(std::string_view id);
// Empty (none given), or "corvane://" and more without control characters, bounded length.
bool IsValidPseudoProtocol(std::string_view url);
// "" or a decimal number that is finite and in [0, 1].
bool IsValidPercentText(std::string_view text);

// Readers: throw nlohmann::json::exception for a missing key or a wrong type, and
// MessageValueError for a value that breaks its rule.
InstallCtrl InstallCtrlFromJson(const nlohmann::json& value);
InstallerParams InstallerParamsFromJson(const nlohmann::json& value);
CheckEnvironmentResultMessage CheckEnvironmentResultFromJson(const nlohmann::json& value);
QueryStopDownload QueryStopDownloadFromJson(const nlohmann::json& value);
// The 50003 record, read strictly and then checked value by value.
data::InstallerAppInstallState ReceivedAppStateFromJson(const nlohmann::json& value);

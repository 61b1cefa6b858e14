#pragma once
// Asks the gateway which components make up the product and where to fetch them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/seam.h"
#include "data/client_update_info.h"
#include "data/env_info.h"

inline constexpr char kClientUpdatePath[] = "/v3/pccvn_client_update";
inline constexpr int kClientUpdateTries = 15;
inline constexpr int kClientUpdatePauseMs = 2000;

struct ClientUpdateRequest {
  std::string guid;
  int32_t scene = 2;
  uint32_t supply_channel = 0;
  int32_t oem_type = 0;
  EnvInfo env_info;
};

void ClientUpdateRequestToJson(nlohmann::json& value, const ClientUpdateRequest& request);

// The component list, or nothing when no reply was received, it could not be read or it lists
// no component. Up to 15 tries over libcurl 2 s apart, then one over WinHTTP; blocks throughout.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo();

// The pause between tries; tests replace it so that nothing sleeps.
using RetryPause = std::function<void(std::chrono::milliseconds)>;
extern base::Seam<RetryPause> g_client_update_pause;

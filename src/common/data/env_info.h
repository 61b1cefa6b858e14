#pragma once
// The machine, product and locale record that every gateway request carries as "env_info".
// Hardware facts are gathered once per process; product and user facts on every call.

#include <windows.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

struct EnvInfo {
  int32_t client_type = -1;
  int32_t oem_type = 0;
  int32_t cpu_core_number = 0;
  int32_t physical_memory = 0;
  int32_t is_auto_pre_download = 0;
  int32_t is_open_market = 0;
  int32_t vt_state = -2;
  int32_t hyperv_state = -2;
  std::string cbox_version;
  std::string corvane_version;
  std::string architecture;
  std::string architecture_machine;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string vesko;
  std::string region;
  std::string system_version;
  uint64_t max_disk_size = 0;
  uint64_t cvn_install_time = 0;
  uint64_t cvn_open_time = 0;
  int32_t is_support_hyperv = 1;
};

EnvInfo GetEnvInfo();
// All 30 members, each under its own name.
void EnvInfoToJson(nlohmann::json& value, const EnvInfo& info);
// The telemetry device id, for the "guid" common parameter.
std::string DeviceIdParamGetter();

// Seconds since 1970 (UTC) of a file time; 0 for times before 1970.
uint64_t FileTimeToUnixSeconds(const FILETIME& time);
// Creation time of a folder in seconds since 1970, 0 when it cannot be read.
uint64_t FolderCreationTime(const std::wstring& path);

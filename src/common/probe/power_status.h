#pragma once
// Mains or battery, battery level and time left, as the reports carry them.

#include <windows.h>

#include <cstdint>
#include <optional>

struct PowerStatus {
  bool ac_online = true;
  bool power_saver = false;
  double battery_level = 1.0;
  double seconds_left = 0;
  int32_t ac_line_status = 255;
  bool has_battery = false;
};

// The machine's status; a status that cannot be read leaves the defaults of a mains-powered
// machine in the first four fields and the others as the caller set them.
void GetPowerStatus(PowerStatus& status);
// The same rule on a given platform answer (nothing when the platform call failed).
void MapPowerStatus(const std::optional<SYSTEM_POWER_STATUS>& raw, PowerStatus& status);

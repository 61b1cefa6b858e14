/*
 * Turns the platform's power answer into the report's PowerStatus. When the platform call fails,
 * it writes mains-powered defaults and leaves ac_line_status and has_battery as they were.
 */
#include "probe/power_status.h"

namespace {
constexpr BYTE kNoSystemBattery = 128;
constexpr BYTE kUnknownPercent = 255;
constexpr DWORD kUnknownTime = 0xFFFFFFFF;

// The platform's unknown time becomes -1.
double Seconds(DWORD time) { return time == kUnknownTime ? -1.0 : static_cast<double>(time); }
}  // namespace

void MapPowerStatus(const std::optional<SYSTEM_POWER_STATUS>& raw, PowerStatus& status) {
  if (!raw) {
    status.ac_online = true;
    status.power_saver = false;
    status.battery_level = 1.0;
    status.seconds_left = 0;
    return;
  }
  // Example: 37 gives 0.37; the unknown 255 counts as full.
  status.battery_level = raw->BatteryLifePercent == kUnknownPercent ? 1.0 : raw->BatteryLifePercent / 100.0;
  status.power_saver = raw->Reserved1 != 0;  // the battery-saver flag; MinGW names it Reserved1
  status.ac_line_status = raw->ACLineStatus;
  // Any value other than 0 counts as mains.
  status.ac_online = raw->ACLineStatus != 0;
  status.has_battery = (raw->BatteryFlag & kNoSystemBattery) == 0;
  // On battery, the time left is given; on mains with a battery that is not full, the full-charge
  // lifetime; on mains when full, 0.
  if (raw->ACLineStatus == 0) {
    status.seconds_left = Seconds(raw->BatteryLifeTime);
  } else if (status.battery_level != 1.0) {
    status.seconds_left = Seconds(raw->BatteryFullLifeTime);
  } else {
    status.seconds_left = 0;
  }
}

void GetPowerStatus(PowerStatus& status) {
  SYSTEM_POWER_STATUS raw = {};
  if (::GetSystemPowerStatus(&raw)) {
    MapPowerStatus(raw, status);
  } else {
    MapPowerStatus(std::nullopt, status);
  }
}

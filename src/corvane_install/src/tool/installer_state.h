#pragma once
// The installer's state for a host program that embeds the store's SDK: a small record sent as
// message 80005 to the SDK's client type, once in the Global and once in the Local namespace.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

inline constexpr char kStateStartInstall[] = "start_install";
inline constexpr char kStateEndInstall[] = "end_install";
inline constexpr char kStateCancelInstall[] = "cancel_install";

struct InstallerState {
  std::string state;
  std::string product_id;
  std::optional<int32_t> hwnd;  // the window handle cut to 32 bits
};

// "hwnd" only when present.
nlohmann::json InstallerStateToJson(const InstallerState& record);

// Which of the two sends went out; failures are logged and otherwise ignored.
struct InstallerStateSent {
  bool global = false;
  bool local = false;
};

InstallerStateSent SendInstallerState(const std::string& state, const std::string& product_id,
                                      std::optional<int32_t> hwnd = std::nullopt);
// "cancel_install" without a window handle, Global then Local, as the message box's confirm
// sends it: nothing is logged. Without an SDK host (most runs) both sends fail, at every confirm
// of every box; the outcome is only returned.
InstallerStateSent SendCancelInstall(const std::string& product_id);

#pragma once
// The status refresh: reads the clock's state over USB, the LAN or both into a fresh clock state
// snapshot. It never fails: whatever goes wrong stays in the snapshot (`connected` false, the
// reason in `last_error`, and the clock's USB port, when this account may not open it, in
// `usb_access_denied_port`).
// These functions block; run them off the user-interface thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "state/glint_state.h"
#include "core/settings.h"

namespace kh {

struct AppState;

inline constexpr const char* kNoUsbClockText = "未检测到 USB 串口设备";
inline constexpr const char* kNoClockText = "未检测到 USB 串口设备或 HTTP 闹钟";

GlintState refresh_device_status(AppState& state, const DesktopSettings& settings);

// Clears `local_talk_lan_ready` unless the LAN pairing record holds exactly the snapshot's Wi-Fi
// address and LAN challenge.
void lan_pairing_still_valid(AppState& state, GlintState& snapshot);

// The agent state at `base`: "/api/v1/agent/state", "/api/state" when the firmware does not know
// the first path, then the encrypted LAN state read.
std::optional<nlohmann::json> fetch_agent_state(AppState& state, const std::string& base, std::uint64_t deadline_ms);

// The `refresh_now` command: refresh, store, rewrite the tray line, publish, answer the snapshot.
GlintState refresh_now(AppState& state);

}  // namespace kh

/*
 * Runs one of three named power actions on the clock. The action name picks a row of
 * `kPowerActions`, and `usb_then_lan` tries the USB leg before the LAN leg. Over USB, the two
 * restarts write their raw HIL frame in a conversation of their own, while power-off goes through
 * `dispatch_mcp_command`. Over the LAN, each action POSTs an empty JSON object to the row's path.
 * `refusal_as_error` then turns a refusal from either leg into an error named after the action.
 */
#include "device_ops/power_control.h"

#include <fmt/core.h>

#include <chrono>

#include "state/app_state.h"
#include "core/settings_file.h"
#include "device_ops/usb_transfer.h"
#include "link/hil_protocol.h"
#include "link/transport.h"
#include "link/usb_serial.h"

namespace kh {

namespace {

// Deadline in milliseconds for each LAN POST to a candidate clock address.
constexpr std::uint64_t kPowerPostMs = 1200;
// Kept short because a restarting clock may never acknowledge; the wait only drains the
// acknowledgement when one comes.
constexpr std::chrono::milliseconds kAckWait{350};

struct PowerAction {
  const char* name;
  const char* frame;     // the raw USB frame; none for power-off, which is an MCP command
  const char* lan_path;
};

// Looked up by exact name; a row without a frame is taken over USB as an MCP command instead of a
// raw line.
constexpr PowerAction kPowerActions[] = {
    {"reboot", "@@HIL:REBOOT@@", "/api/reboot"},
    {"usb_download", "@@HIL:REBOOT_DL@@", "/api/system/usb-download"},
    {"poweroff", nullptr, "/api/system/poweroff"},
};

}  // namespace

Result<CommandResult> send_usb_power_line(const DeviceLinkState& link, const std::string& preferred_port,
                                          const std::string& action, const std::string& frame) {
  return run_usb_conversation(link.usb, [&]() -> Result<CommandResult> {
    if (auto port = ensure_serial_port(link.usb, preferred_port); !port) return fail(port.error());
    auto written = with_serial_port(link.usb, [&](OpenSerialPort& port) -> Status {
      if (auto sent = write_hil_frame(port, frame); !sent) return sent;
      // The clock may restart before it acknowledges; the frame is what counts.
      (void)wait_for_serial_marker(port, "@@HIL_ACK:", kAckWait);
      return {};
    });
    // Only a failed write fails the leg; a missing acknowledgement still counts as done.
    if (!written) return fail(written.error());
    return CommandResult{true, "usb", fmt::format("USB {} 已执行", action), std::nullopt};
  });
}

Result<CommandResult> device_power_control(AppState& state, const DesktopSettings& settings, const std::string& action) {
  const PowerAction* chosen = nullptr;
  for (const auto& row : kPowerActions)
    if (action == row.name) chosen = &row;
  if (!chosen) return fail(fmt::format("Unknown power action: {}", action));

  // The clock's answer over either link, a refusal included, is final: a refusal over USB is not
  // asked again over the LAN.
  auto answer = usb_then_lan(
      state.link, settings,
      [&]() -> Result<CommandResult> {
        // A null frame can only be the power-off row.
        if (chosen->frame)
          return guarded_usb_leg("usb_power_join_err", [&] {
            return send_usb_power_line(state.link, settings.preferred_usb_port, action, chosen->frame);
          });
        return dispatch_mcp_command(state.link, {{"action", "poweroff"}}, settings.clock_url, "usb",
                                    settings.preferred_usb_port);
      },
      [&]() -> Result<CommandResult> {
        auto posted = post_to_clock_candidates(state.link, settings.clock_url,
                                               parse_transport_mode(settings.transport_mode), chosen->lan_path,
                                               nlohmann::json::object(), kPowerPostMs);
        // The failure text names only the path; the poster's own error is not passed on.
        if (!posted) return fail(fmt::format("HTTP {} failed", chosen->lan_path));
        return CommandResult{true, "http", fmt::format("HTTP {} OK", chosen->lan_path), std::move(*posted)};
      });
  // The refusal's error is named from the row, for example "reboot_failed" or
  // "usb_download_failed".
  return refusal_as_error(std::move(answer), std::string(chosen->name) + "_failed");
}

}  // namespace kh

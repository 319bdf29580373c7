#pragma once
// Finding the MAC address of the clock plugged in over USB, and the key the cloud's device list is
// matched by. The normal form itself lives with the clock's other identity texts.
#include <optional>
#include <string>
#include <string_view>

#include "core/clock_identity.h"  // normalize_mac_address
#include "platform/serial_port.h"

namespace kh {

struct GlintState;

struct ConnectedClockMac {
  std::string source;  // "device_snapshot", "Windows USB VID_303A&PID_1001" or "not_found"
  std::optional<std::string> mac;
};

inline constexpr const char* kUsbRegistrySource = "Windows USB VID_303A&PID_1001";

// Only for a clock linked over USB: the address the clock reported, else the USB serial number of
// the clock's USB interface on the connected port, else of the first clock interface present.
ConnectedClockMac detect_connected_clock_mac(const GlintState& snapshot,
                                             const platform::SerialDiscoveryRoots& roots = {});

// Only the ASCII hex digits, upper-cased (the key the cloud's device list is matched by).
std::string hex_digits_upper(std::string_view text);

}  // namespace kh

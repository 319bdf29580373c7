#pragma once
// The clock's MAC address: the one normal form (aa:bb:cc:dd:ee:ff) and finding the address of the
// clock plugged in over USB.
#include <optional>
#include <string>
#include <string_view>

#include "platform/serial_port.h"

namespace kh {

struct GlintState;

// Lower-case hex pairs joined by ":"; nothing for text that is no MAC address or all zeros.
std::optional<std::string> normalize_mac_address(std::string_view text);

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

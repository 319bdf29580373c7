/*
 * Picks the MAC of the clock linked over USB. It tries the address the clock itself reported
 * first, then the serial numbers of the clock USB interfaces found under the discovery roots,
 * preferring the interface on the connected port.
 */
#include "cloud/clock_mac.h"

#include <cctype>

#include "state/glint_state.h"
#include "core/text.h"

namespace kh {

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "\\.\COM7" and "com7" name the same port; device paths compare without case the same way.
std::string port_key(std::string_view port) {
  std::string key = trim(port);
  while (starts_with(key, "\\\\.\\")) key.erase(0, 4);
  return ascii_upper(key);
}

}  // namespace

ConnectedClockMac detect_connected_clock_mac(const GlintState& snapshot, const platform::SerialDiscoveryRoots& roots) {
  if (!snapshot.connected || !starts_with(snapshot.via, "usb") || snapshot.usb_port.empty()) return {"not_found", {}};
  if (auto mac = normalize_mac_address(snapshot.device_mac)) return {"device_snapshot", mac};
  std::string key = port_key(snapshot.usb_port);
  std::optional<std::string> first;
  for (const auto& interface : platform::list_clock_usb_interfaces(roots)) {
    auto mac = normalize_mac_address(interface.serial_number);
    // Interfaces whose serial number is no MAC are passed over and never count as the first one.
    if (!mac) continue;
    if (!first) first = mac;
    if (port_key(interface.port) == key) return {kUsbRegistrySource, mac};
  }
  if (first) return {kUsbRegistrySource, first};
  return {"not_found", {}};
}

std::string hex_digits_upper(std::string_view text) {
  std::string out;
  // For example "aa:bb-cc" gives "AABBCC".
  for (char c : text)
    if (is_hex(c)) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace kh

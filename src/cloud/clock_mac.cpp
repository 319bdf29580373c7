#include "cloud/clock_mac.h"

#include <cctype>
#include <vector>

#include "app/glint_state.h"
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

std::optional<std::string> normalize_mac_address(std::string_view text) {
  std::string input = trim(text);
  if (input.empty()) return std::nullopt;
  std::vector<std::string> groups;
  if (input.find_first_of(":-") == std::string::npos) {
    if (input.size() != 12) return std::nullopt;
    for (char c : input)
      if (!is_hex(c)) return std::nullopt;
    for (std::size_t i = 0; i < 12; i += 2) groups.push_back(input.substr(i, 2));
  } else {
    std::string part;
    for (std::size_t i = 0; i <= input.size(); ++i) {
      if (i == input.size() || input[i] == ':' || input[i] == '-') {
        groups.push_back(part);
        part.clear();
      } else {
        part += input[i];
      }
    }
    if (groups.size() != 6) return std::nullopt;
    for (auto& group : groups) {
      if (group.empty() || group.size() > 2) return std::nullopt;
      for (char c : group)
        if (!is_hex(c)) return std::nullopt;
      if (group.size() == 1) group = "0" + group;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) out += (i ? ":" : "") + ascii_lower(groups[i]);
  if (out == "00:00:00:00:00:00") return std::nullopt;
  return out;
}

ConnectedClockMac detect_connected_clock_mac(const GlintState& snapshot, const platform::SerialDiscoveryRoots& roots) {
  if (!snapshot.connected || !starts_with(snapshot.via, "usb") || snapshot.usb_port.empty()) return {"not_found", {}};
  if (auto mac = normalize_mac_address(snapshot.device_mac)) return {"device_snapshot", mac};
  std::string key = port_key(snapshot.usb_port);
  std::optional<std::string> first;
  for (const auto& interface : platform::list_clock_usb_interfaces(roots)) {
    auto mac = normalize_mac_address(interface.serial_number);
    if (!mac) continue;
    if (!first) first = mac;
    if (port_key(interface.port) == key) return {kUsbRegistrySource, mac};
  }
  if (first) return {kUsbRegistrySource, first};
  return {"not_found", {}};
}

std::string hex_digits_upper(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_hex(c)) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace kh

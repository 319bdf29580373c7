#pragma once
// The clock's identity texts as the hub compares them: MAC addresses, the 12-digit device id and
// firmware versions.
#include <optional>
#include <string>
#include <string_view>

namespace kh {

// Six lower-case two-digit groups joined by ":" (aa:bb:cc:dd:ee:ff), from 12 bare hexadecimal
// digits or six groups of one or two digits separated by ":" or "-". Nothing for any other text
// and for the all-zero address.
std::optional<std::string> normalize_mac_address(std::string_view text);

// The first 12 hexadecimal digits of `mac`, upper-cased (the device id the clock reports); empty
// when the text holds fewer.
std::string device_id_from_mac(std::string_view mac);

// True when the version text (a leading "v" and a "-"/"+" suffix allowed) is at least
// major.minor.patch; an unreadable version is never new enough.
bool firmware_at_least(std::string_view version, unsigned major, unsigned minor, unsigned patch);

}  // namespace kh

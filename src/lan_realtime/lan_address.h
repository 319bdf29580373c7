#pragma once
// The desktop's own LAN address for the URLs the LAN voice server hands out, and a quick TCP probe
// of a local service. Both block briefly.
#include <chrono>
#include <string>

namespace kh {

// The IPv4 address of the interface the system would route outward through; "127.0.0.1" when
// there is none. No packet is sent.
std::string detect_lan_ip();

// True when a TCP connection to the URL's host and port is established within `limit`. The host
// and port come from the text after any "http://" or "https://" and before the first "/"; without
// a port, 443 for https and 80 otherwise.
bool tcp_endpoint_reachable(const std::string& url, std::chrono::milliseconds limit);

}  // namespace kh

#pragma once
// Which of the clock's reported addresses are worth talking to over the LAN.
#include <string>
#include <string_view>
#include <vector>

namespace kh {

// False for a clock running its own access point and for the addresses that never reach it from
// the desktop (blank, "192.168.4.1", "0.0.0.0").
bool is_clock_host(std::string_view host, bool is_ap);

// The language push's LAN addresses: the link's candidates, then the clock's Wi-Fi address when
// it is usable and not listed already.
std::vector<std::string> language_push_base_urls(std::vector<std::string> candidates, std::string_view wifi_ip,
                                                 bool is_ap);

}  // namespace kh

/*
 * Filters the clock's addresses for LAN use. is_clock_host rejects access-point mode and
 * unreachable hosts, and language_push_base_urls appends the Wi-Fi address to the link's
 * candidates only when it passes that filter and is not already listed.
 */
#include "device_ops/clock_address.h"

#include <algorithm>

#include "core/text.h"

namespace kh {

bool is_clock_host(std::string_view host, bool is_ap) {
  if (is_ap) return false;
  const std::string h = trim(host);
  return !h.empty() && h != "192.168.4.1" && h != "0.0.0.0";
}

std::vector<std::string> language_push_base_urls(std::vector<std::string> candidates, std::string_view wifi_ip,
                                                 bool is_ap) {
  const std::string ip = trim(wifi_ip);
  if (!ip.empty() && is_clock_host(ip, is_ap)) {
    std::string url = "http://" + ip;
    if (std::find(candidates.begin(), candidates.end(), url) == candidates.end()) candidates.push_back(std::move(url));
  }
  return candidates;
}

}  // namespace kh

/*
 * Picks the proxy for one request from the environment variables libcurl reads.
 * environment_proxy_for parses the URL and takes its host, IPv6 without brackets. It then asks
 * no_proxy_covers, and only when no_proxy does not cover the host does it read the scheme's proxy
 * variables. no_proxy_covers checks each list entry against the host: as a network when the host
 * is an address literal, as a domain suffix when it is a name. Every call reads the environment
 * again.
 */
#include "net/proxy_choice.h"

#include <arpa/inet.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <cstring>

#include "core/text.h"
#include "net/http_client.h"

namespace kh {

namespace {

// As libcurl reads the environment: a variable set but empty counts as unset, so the next name in
// line is read.
std::optional<std::string> variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// An address literal as its bytes (4 or 16), or nothing for a name.
std::optional<std::string> address_bytes(const std::string& text, int family) {
  // Sixteen zeroed bytes hold either family; only the first 4 are kept for IPv4.
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(family, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes.data()), family == AF_INET ? 4 : 16);
}

// Whether `address` lies in the network an entry ("10.0.0.0/8", "::1") names.
bool address_in(const std::string& address, std::string entry, int family) {
  const std::size_t width = address.size() * 8;
  std::size_t bits = width;
  if (const std::size_t slash = entry.find('/'); slash != std::string::npos) {
    const std::string count = entry.substr(slash + 1);
    entry.resize(slash);
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(count.c_str(), &end, 10);
    // An empty count, text after the digits, or more bits than the address has (such as "/33" for
    // IPv4) makes the entry match nothing.
    if (count.empty() || *end != '\0' || parsed > width) return false;
    bits = parsed == 0 ? width : parsed;  // as libcurl: "/0" compares the whole address
  }
  const auto network = address_bytes(entry, family);
  // An entry of the other family, or a name, does not parse and so matches nothing.
  if (!network) return false;
  for (std::size_t i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((static_cast<unsigned char>(address[i / 8]) & mask) != (static_cast<unsigned char>((*network)[i / 8]) & mask))
      return false;
  }
  return true;
}

bool name_covered(std::string_view name, std::string_view entry) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty() || entry.size() > name.size()) return false;
  // Once its dots are trimmed, "b.test" covers "a.b.test" because a dot precedes the matching
  // tail, but it does not cover "ab.test".
  const std::string_view tail = name.substr(name.size() - entry.size());
  if (ascii_lower(std::string(tail)) != ascii_lower(std::string(entry))) return false;
  return entry.size() == name.size() || name[name.size() - entry.size() - 1] == '.';
}

}  // namespace

bool no_proxy_covers(std::string_view host, std::string_view list) {
  if (host.empty() || list.empty()) return false;
  if (list == "*") return true;
  const std::string name(host);
  // IPv4 is tried first, then IPv6. A host that is neither, a bracketed IPv6 literal included, is
  // compared as a name.
  std::optional<std::string> address = address_bytes(name, AF_INET);
  int family = AF_INET;
  if (!address) {
    address = address_bytes(name, AF_INET6);
    family = AF_INET6;
  }
  std::string_view bare = host;
  // Only a name loses its trailing dot; host is known to be non-empty after the first check.
  if (!address && bare.back() == '.') bare.remove_suffix(1);
  std::size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && (is_blank(list[at]) || list[at] == ',')) ++at;
    std::size_t end = at;
    while (end < list.size() && !is_blank(list[end]) && list[end] != ',') ++end;
    const std::string_view entry = list.substr(at, end - at);
    at = end;
    if (entry.empty()) continue;
    if (address ? address_in(*address, std::string(entry), family) : name_covered(bare, entry)) return true;
  }
  return false;
}

std::optional<std::string> environment_proxy_for(std::string_view url) {
  if (url_host_is_loopback(url)) return std::nullopt;
  std::string text = trim(url);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  std::string host;
  // The IPv6 host is taken as plain address text, the bracketless form that no_proxy_covers
  // parses.
  if (parsed->host_type() == boost::urls::host_type::ipv6)
    host = parsed->host_ipv6_address().to_string();
  else
    host = parsed->encoded_host().decode();
  // no_proxy is used whenever it is set and non-empty; only otherwise is NO_PROXY read.
  const std::string no_proxy = variable("no_proxy").value_or(variable("NO_PROXY").value_or(""));
  if (no_proxy_covers(host, no_proxy)) return std::nullopt;

  const std::string scheme = ascii_lower(std::string(parsed->scheme()));
  std::optional<std::string> proxy = variable(scheme + "_proxy");
  // An upper-case HTTP_PROXY is never read: in a CGI program it is what the client sent as "Proxy:".
  if (!proxy && scheme != "http") proxy = variable(ascii_upper(scheme) + "_PROXY");
  if (!proxy) proxy = variable("all_proxy");
  if (!proxy) proxy = variable("ALL_PROXY");
  return proxy;
}

}  // namespace kh

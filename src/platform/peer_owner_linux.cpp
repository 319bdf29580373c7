#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kh::platform {

namespace {

// An address as the kernel tables print it: 16 bytes, IPv4 as its IPv4-mapped IPv6 form, so that
// a v4 peer found in tcp6 (a dual-stack socket) compares equal to the same peer in tcp.
using Address16 = std::array<unsigned char, 16>;

std::optional<Address16> parse_literal(const std::string& text) {
  Address16 out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  std::string bare = text;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0100007F:1F90" (tcp) or 32 hex digits then ":PORT" (tcp6). The address words are printed in
// the machine's byte order, each 32-bit word as one hex number.
std::optional<std::pair<Address16, std::uint16_t>> parse_table_end(const std::string& field) {
  auto colon = field.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string hex = field.substr(0, colon);
  std::string port_hex = field.substr(colon + 1);
  if ((hex.size() != 8 && hex.size() != 32) || port_hex.empty() || port_hex.size() > 4) return std::nullopt;
  std::vector<unsigned char> raw;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  // Each printed word is the value of a 32-bit load, so its bytes in memory order are the
  // reverse of the printed order on a little-endian machine.
  for (std::size_t w = 0; w < raw.size(); w += 4) {
    std::uint32_t value = (std::uint32_t(raw[w]) << 24) | (std::uint32_t(raw[w + 1]) << 16) |
                          (std::uint32_t(raw[w + 2]) << 8) | std::uint32_t(raw[w + 3]);
    std::memcpy(raw.data() + w, &value, 4);
  }
  Address16 addr{};
  if (raw.size() == 4) {
    addr[10] = 0xff;
    addr[11] = 0xff;
    std::memcpy(addr.data() + 12, raw.data(), 4);
  } else {
    std::memcpy(addr.data(), raw.data(), 16);
  }
  unsigned port = 0;
  for (char c : port_hex) {
    int v = hex_value(c);
    if (v < 0) return std::nullopt;
    port = port * 16 + static_cast<unsigned>(v);
  }
  return std::make_pair(addr, static_cast<std::uint16_t>(port));
}

std::optional<uid_t> find_in_table(const std::string& path, const Address16& peer, std::uint16_t peer_port,
                                   const Address16& server, std::uint16_t server_port) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    auto l = parse_table_end(local);
    auto r = parse_table_end(remote);
    if (!l || !r) continue;
    if (l->second != peer_port || r->second != server_port || l->first != peer || r->first != server) continue;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_loopback(const Address16& addr) {
  static const Address16 v6_loopback = [] {
    Address16 a{};
    a[15] = 1;
    return a;
  }();
  if (addr == v6_loopback) return true;
  bool mapped = std::all_of(addr.begin(), addr.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                addr[10] == 0xff && addr[11] == 0xff;
  return mapped && addr[12] == 127;
}

}  // namespace

std::optional<uid_t> tcp_peer_uid(const TcpEnd& peer, const TcpEnd& server, const std::string& proc_net) {
  auto peer_addr = parse_literal(peer.address);
  auto server_addr = parse_literal(server.address);
  if (!peer_addr || !server_addr) return std::nullopt;
  for (const char* table : {"/tcp", "/tcp6"}) {
    if (auto uid = find_in_table(proc_net + table, *peer_addr, peer.port, *server_addr, server.port)) return uid;
  }
  return std::nullopt;
}

bool peer_is_same_user(const TcpEnd& peer, const TcpEnd& server) {
  auto peer_addr = parse_literal(peer.address);
  if (!peer_addr || !is_loopback(*peer_addr)) return false;
  auto uid = tcp_peer_uid(peer, server);
  return uid && *uid == ::geteuid();
}

}  // namespace kh::platform

#include "link/mdns.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url.hpp>
#include <vector>

#include "core/text.h"
#include "link/clock_http.h"

namespace kh {

namespace {

namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

// Reads two bytes as a big-endian value, so bytes 0x01 0x02 give 258; the caller must keep `at +
// 1` inside `d`.
std::uint16_t read_u16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]));
}

// Writes the high byte first, as DNS requires, so 0x8001 becomes 0x80 followed by 0x01.
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

bool is_ip_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// WHATWG parsers percent-encode these in a URL; RFC 3986 parsers refuse them.
std::string encode_loose_characters(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Bytes from 0x80 up, space, control bytes, DEL and the listed punctuation become upper-case
    // %XX, so a space becomes "%20". A "%" passes through, so escapes already present are kept.
    if (c >= 0x80 || c <= 0x20 || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '|' ||
        c == '^' || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string dotted(const Ipv4Address& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

bool on_local_link(std::uint32_t address) {
  if ((address & 0xFFFF0000u) == 0xA9FE0000u) return true;  // 169.254.0.0/16, link-local
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed, only link-local addresses are accepted.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0 || (i->ifa_flags & IFF_UP) == 0) continue;
    std::uint32_t own = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    std::uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    found = ((own ^ address) & mask) == 0;
  }
  freeifaddrs(list);
  return found;
}

// Replaces any earlier entry for the name, so its lifetime restarts from now.
void remember(const DeviceLinkState& link, const std::string& name, const Ipv4Address& address) {
  link.mdns_cache->write([&](MdnsCache& cache) {
    cache[name] = MdnsCacheEntry{Clock::now() + kMdnsCacheLifetime, address};
  });
}

// Sends one datagram to the configured destination: the count sent, or the socket's error.
Result<std::size_t> send_mdns_query(int socket, const std::string& datagram, const MdnsOptions& options) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(options.destination_port);
  // The destination comes from the options and must be a dotted IPv4 address.
  if (inet_pton(AF_INET, options.destination_address.c_str(), &to.sin_addr) != 1)
    return fail("invalid mDNS destination " + options.destination_address);
  ssize_t sent = sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  if (sent < 0) return fail(std::strerror(errno));
  return static_cast<std::size_t>(sent);
}

}  // namespace

std::optional<std::string> mdns_query_datagram(const std::string& name) {
  std::string out;
  // The header is twelve bytes: ID 0, flags 0, one question and zero records in the three other
  // sections.
  put_u16(out, 0);  // ID
  put_u16(out, 0);  // flags: a standard query
  put_u16(out, 1);  // QDCOUNT
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, 0);
  // Splits the name on dots into length-prefixed labels, so "clock.local" becomes 5 "clock" 5
  // "local" and then a zero byte. A leading, trailing or doubled dot, or an empty name, yields an
  // empty label and so no datagram.
  std::size_t start = 0;
  for (;;) {
    auto dot = name.find('.', start);
    std::string_view label = std::string_view(name).substr(start, dot == std::string::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63) return std::nullopt;
    out += static_cast<char>(label.size());
    out += label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  out += '\0';
  put_u16(out, 1);       // QTYPE A
  put_u16(out, 0x8001);  // QCLASS IN with the unicast-response bit
  return out;
}

std::optional<std::pair<std::string, std::size_t>> read_dns_name(std::string_view d, std::size_t offset) {
  std::vector<std::string> labels;
  // Once a pointer has been followed, the returned offset stays at the two bytes after that first
  // pointer, because the labels read after the jump lie elsewhere in the message.
  std::optional<std::size_t> after_first_pointer;
  std::size_t at = offset;
  int steps = 0;
  for (;;) {
    if (at >= d.size()) return std::nullopt;
    auto byte = static_cast<unsigned char>(d[at]);
    if (byte == 0) {
      std::string name;
      for (std::size_t i = 0; i < labels.size(); ++i) name += (i ? "." : "") + labels[i];
      // Without any pointer, the offset returned is the byte after the terminating zero; the whole
      // name is lower-cased so it compares against the lower-case query name.
      return std::make_pair(ascii_lower(name), after_first_pointer.value_or(at + 1));
    }
    // Labels and pointers count together, so pointers aimed at each other end here.
    if (++steps > 63) return std::nullopt;
    if (byte >= 192) {
      if (at + 1 >= d.size()) return std::nullopt;
      // The low six bits of the first byte and the whole second byte form a 14-bit offset, so 0xC0
      // 0x0C points at offset 12, just after the header.
      std::size_t target = (static_cast<std::size_t>(byte & 0x3F) << 8) | static_cast<unsigned char>(d[at + 1]);
      if (target >= d.size()) return std::nullopt;
      if (!after_first_pointer) after_first_pointer = at + 2;
      at = target;
      continue;
    }
    std::size_t length = byte;
    if (at + 1 + length >= d.size()) return std::nullopt;  // the label and at least one byte after it
    // Label bytes are made valid UTF-8 before they are joined.
    labels.push_back(to_valid_utf8(d.substr(at + 1, length)));
    at += 1 + length;
  }
}

std::optional<Ipv4Address> mdns_answer_address(std::string_view d, const std::string& name) {
  // A message shorter than a header, or with the response bit (top bit of byte 2) clear, yields
  // nothing.
  if (d.size() < 12 || (static_cast<unsigned char>(d[2]) & 0x80) == 0) return std::nullopt;
  std::size_t questions = read_u16(d, 4);
  // The answer, authority and additional counts are summed, so all three sections are searched in
  // order as one list.
  std::size_t records = std::size_t{read_u16(d, 6)} + read_u16(d, 8) + read_u16(d, 10);
  std::size_t at = 12;
  for (std::size_t i = 0; i < questions; ++i) {
    auto question = read_dns_name(d, at);
    if (!question) return std::nullopt;
    // Each question name is followed by four bytes of type and class.
    at = question->second + 4;
    if (at > d.size()) return std::nullopt;
  }
  for (std::size_t i = 0; i < records; ++i) {
    auto owner = read_dns_name(d, at);
    if (!owner) return std::nullopt;
    at = owner->second;
    // After the owner name, the ten-byte record header holds type, class, TTL and then the
    // two-byte data length at offset 8.
    if (at + 10 > d.size()) return std::nullopt;
    std::uint16_t type = read_u16(d, at);
    std::size_t length = read_u16(d, at + 8);
    at += 10;
    if (at + length > d.size()) return std::nullopt;
    // Only an A record with exactly four data bytes for the requested name is taken, and the first
    // match wins; every other record is skipped by its length.
    if (type == 1 && length == 4 && owner->first == name) {
      return Ipv4Address{static_cast<std::uint8_t>(d[at]), static_cast<std::uint8_t>(d[at + 1]),
                         static_cast<std::uint8_t>(d[at + 2]), static_cast<std::uint8_t>(d[at + 3])};
    }
    at += length;
  }
  return std::nullopt;
}

bool mdns_source_allowed(std::uint32_t address, std::uint16_t port, const MdnsOptions& options) {
  if (port != options.required_source_port) return false;
  // The source port is checked first. Loopback senders pass only when the options allow them; any
  // other sender must be link-local or on the subnet of an up interface.
  if ((address >> 24) == 127) return options.accept_loopback_sources;
  return on_local_link(address);
}

Result<Ipv4Address> resolve_mdns_name(const DeviceLinkState& link, const std::string& name) {
  // A failed cache read, a miss or an expired entry all fall through to a fresh question.
  if (auto cache = link.mdns_cache->read()) {
    auto hit = cache->find(name);
    if (hit != cache->end() && hit->second.expiry > Clock::now()) return hit->second.address;
  }
  auto query = mdns_query_datagram(name);
  if (!query) return fail("mdns_unresolved");

  platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fail("mdns_unresolved");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Binding to any address with port 0 gives the socket an ephemeral port, to which a unicast
  // reply can come back.
  if (bind(socket.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return fail("mdns_unresolved");
  // A 35 ms receive timeout makes each `recvfrom` return regularly, so the loop can recheck the
  // deadline.
  timeval slice{0, static_cast<suseconds_t>(std::chrono::microseconds(kMdnsReceiveSlice).count())};
  setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice));
  // Every failure before listening is reported as "mdns_unresolved", the same text as when no
  // answer arrives.
  if (!send_mdns_query(socket.get(), *query, link.mdns)) return fail("mdns_unresolved");

  auto deadline = Clock::now() + link.mdns.answer_deadline;
  // Holds 1500 bytes; a longer datagram is cut short and may then fail to parse.
  std::string buffer(1500, '\0');
  while (Clock::now() < deadline) {
    sockaddr_in from{};
    socklen_t from_size = sizeof(from);
    ssize_t n = recvfrom(socket.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 0) continue;  // the slice passed, or a stray error: keep listening until the deadline
    if (!mdns_source_allowed(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), link.mdns)) continue;
    // Only the bytes received are parsed. An allowed reply without a matching record is skipped,
    // and listening continues.
    if (auto address = mdns_answer_address(std::string_view(buffer).substr(0, static_cast<std::size_t>(n)), name)) {
      remember(link, name, *address);
      return *address;
    }
  }
  return fail("mdns_unresolved");
}

Result<ResolvedClockUrl> resolve_clock_host(const DeviceLinkState& link, const std::string& clock_url,
                                            const std::string& path) {
  std::string base = normalize_clock_url(clock_url);
  // The path is appended before encoding and parsing, so it gets the same character handling as
  // the base.
  const std::string text = encode_loose_characters(base + path);
  auto parsed = urls::parse_uri(text);
  if (!parsed) return fail(fmt::format("Invalid clock URL {}: {}", base, parsed.error().message()));
  urls::url url(*parsed);
  url.normalize_scheme();
  if (!url.has_authority() || url.encoded_host().empty()) return fail("Clock URL missing host");
  if (url.host_type() == urls::host_type::name) {
    // A browser's parser refuses these in a domain, even percent-encoded.
    std::string decoded = url.host();
    for (unsigned char c : decoded) {
      if (c <= 0x20 || c == 0x7F ||
          std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
        return fail(fmt::format("Invalid clock URL {}: invalid domain character", base));
    }
    // Name hosts are lower-cased in their encoded form; IP hosts keep their parsed form.
    url.set_encoded_host(ascii_lower(url.encoded_host()));
  }
  if (url.has_port()) {
    std::string port(url.port());
    // Accepts at most five digits and at most 65535. An empty port after the colon is allowed and
    // then removed, as are 80 for http and 443 for https.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        (!port.empty() && std::stoul(port) > 65535))
      return fail(fmt::format("Invalid clock URL {}: invalid port number", base));
    bool is_default = (url.scheme() == "http" && port == "80") || (url.scheme() == "https" && port == "443");
    if (is_default || port.empty()) url.remove_port();
  }
  url.set_path_absolute(true);  // an empty path becomes "/"

  // Brackets are stripped, so an IPv6 literal such as "[::1]" reaches `inet_pton` as "::1".
  std::string host = std::string(url.encoded_host());
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();

  std::optional<std::string> host_header;
  if (is_ip_literal(host)) {
    // a literal address goes as it is
  } else if (ascii_lower(host) == "localhost") {
    host_header = host;
    url.set_encoded_host("127.0.0.1");
  } else if (std::string name = ascii_lower(host); name.size() >= 6 && ends_with(name, ".local")) {
    // A failed mDNS lookup rejects the whole URL with the resolver's error text.
    auto address = resolve_mdns_name(link, name);
    if (!address) return fail(address.error());
    // The Host value keeps the original name and any remaining port, such as "clock.local:8080",
    // while the URL carries the dotted address.
    host_header = url.has_port() ? host + ":" + std::string(url.port()) : host;
    url.set_encoded_host(dotted(*address));
  }
  // Any other name host stays in the URL unchanged, with no Host value.
  return ResolvedClockUrl{std::string(url.buffer()), host_header};
}

}  // namespace kh

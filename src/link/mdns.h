#pragma once
// Clock host names: ".local" names are resolved by one hand-made multicast-DNS question (with the
// unicast-reply bit) and kept for 15 s; "localhost" is 127.0.0.1; literal addresses pass
// unchanged. Because the request then goes to a numeric address, this also decides the Host
// header it carries.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "state/link_state.h"

namespace kh {

struct ResolvedClockUrl {
  std::string url;                         // the request URL
  std::optional<std::string> host_header;  // the Host value to send, when the host was rewritten
};

using Ipv4Address = std::array<std::uint8_t, 4>;

inline constexpr std::chrono::milliseconds kMdnsReceiveSlice{35};
inline constexpr std::chrono::seconds kMdnsCacheLifetime{15};

// The request URL for `clock_url` followed by `path`, and its Host value. Errors: "Invalid clock
// URL {}: {}", "Clock URL missing host", "mdns_unresolved". Blocks for at most about 155 ms.
Result<ResolvedClockUrl> resolve_clock_host(const DeviceLinkState& link, const std::string& clock_url,
                                            const std::string& path);

// The address of a lower-case ".local" name: from the cache, else by one question.
Result<Ipv4Address> resolve_mdns_name(const DeviceLinkState& link, const std::string& name);

// The question datagram for `name` (type A, class IN with the unicast-reply bit); nothing when a
// label is empty or longer than 63 bytes.
std::optional<std::string> mdns_query_datagram(const std::string& name);

// A name in a DNS message at `offset`: the dotted lower-case name and the offset after it (after
// the first compression pointer when one was followed). Nothing when it runs outside the message
// or takes more than 63 labels and pointers.
std::optional<std::pair<std::string, std::size_t>> read_dns_name(std::string_view datagram, std::size_t offset);

// The IPv4 address a response gives for `name` in any of its three record sections.
std::optional<Ipv4Address> mdns_answer_address(std::string_view datagram, const std::string& name);

// Whether an answer from this sender may be believed under `options`.
bool mdns_source_allowed(std::uint32_t address_host_order, std::uint16_t port, const MdnsOptions& options);

}  // namespace kh

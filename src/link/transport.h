#pragma once
// The transport-mode rule and the one MCP command path every device operation shares: USB first
// when the rule says so, else (or after a USB failure in mode "auto") the clock's LAN endpoint
// "/api/v1/agent/mcp" at each candidate base URL. These functions block.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/command_result.h"
#include "core/result.h"
#include "link/clock_http.h"
#include "state/link_state.h"

namespace kh {

enum class TransportMode { automatic, usb, http };

// Trimmed and case-folded: "usb" and "http" are themselves, anything else (blank included) "auto".
TransportMode parse_transport_mode(std::string_view text);
std::string transport_mode_text(TransportMode mode);  // "auto", "usb", "http"

// Whether the USB leg goes first: always in "usb", never in "http", in "auto" when a port is
// configured or discovered.
bool prefers_usb(const DeviceLinkState& link, TransportMode mode, const std::string& preferred_usb_port);

inline constexpr std::uint64_t kUsbMcpTimeoutMs = 900;
inline constexpr std::uint64_t kHttpMcpTimeoutMs = 1200;
inline constexpr const char* kAgentMcpPath = "/api/v1/agent/mcp";

// One USB conversation carrying one MCP exchange (no wait for a configuration): `via` "usb", the
// label as `detail`, the clock's reply as `data`. A conversation that fails unexpectedly gives
// "usb_mcp_join_err: {}".
Result<CommandResult> usb_mcp_leg(const DeviceLinkState& link, const std::string& preferred_usb_port,
                                  const nlohmann::json& command, const std::string& label, std::uint64_t timeout_ms);

// POSTs the JSON body to `path` at each candidate base URL; the first answer wins, else the last
// candidate's error ("http_unreachable" when there was none).
ClockHttpResult<nlohmann::json> post_to_clock_candidates(const DeviceLinkState& link, const std::string& clock_url,
                                                         TransportMode mode, const std::string& path,
                                                         const nlohmann::json& body, std::uint64_t timeout_ms);

// Sends one MCP command to the clock by the transport mode. Mode "usb" fails with the USB error;
// mode "auto" drops a USB failure and tries the LAN; a LAN failure gives "HTTP MCP command failed".
Result<CommandResult> dispatch_mcp_command(const DeviceLinkState& link, const nlohmann::json& command,
                                           const std::string& clock_url, const std::string& transport_mode,
                                           const std::string& preferred_usb_port);

}  // namespace kh

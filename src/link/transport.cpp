/*
 * Maps transport-mode text to the enum and back, decides whether USB goes first, and sends one MCP
 * command. `dispatch_mcp_command` tries `usb_mcp_leg` when `prefers_usb` says so, then falls back
 * to `post_to_clock_candidates`. The result is a `CommandResult` tagged "usb" or "http" and
 * carrying the clock's reply. The link state is only read through const references.
 */
#include "link/transport.h"

#include <exception>

#include "core/text.h"
#include "link/hil_protocol.h"
#include "link/usb_serial.h"

namespace kh {

TransportMode parse_transport_mode(std::string_view text) {
  std::string mode = ascii_lower(trim(text));
  if (mode == "usb") return TransportMode::usb;
  if (mode == "http") return TransportMode::http;
  // For example, " USB " becomes usb, while "wifi" or an empty string becomes automatic.
  return TransportMode::automatic;
}

std::string transport_mode_text(TransportMode mode) {
  switch (mode) {
    case TransportMode::usb:
      return "usb";
    case TransportMode::http:
      return "http";
    case TransportMode::automatic:
      break;
  }
  // Reached for automatic and for any value outside the three enumerators.
  return "auto";
}

bool prefers_usb(const DeviceLinkState& link, TransportMode mode, const std::string& preferred_usb_port) {
  switch (mode) {
    case TransportMode::usb:
      return true;
    case TransportMode::http:
      return false;
    case TransportMode::automatic:
      break;
  }
  // In auto mode a non-blank preferred port counts as available without being opened, so USB is
  // tried first even if nothing is plugged in there.
  return usb_port_available(link.usb, preferred_usb_port);
}

Result<CommandResult> usb_mcp_leg(const DeviceLinkState& link, const std::string& preferred_usb_port,
                                  const nlohmann::json& command, const std::string& label, std::uint64_t timeout_ms) {
  // `run_usb_conversation` closes the port and rethrows, so exceptions are turned into failures
  // here and auto mode can still try the LAN.
  try {
    auto reply = run_usb_conversation(
        link.usb, [&] { return usb_mcp_exchange(link.usb, preferred_usb_port, command, timeout_ms, false); });
    if (!reply) return fail(reply.error());
    return CommandResult{true, "usb", label, std::move(reply->reply)};
  } catch (const std::exception& e) {
    return fail(std::string("usb_mcp_join_err: ") + e.what());
  } catch (...) {
    return fail("usb_mcp_join_err: unknown failure");
  }
}

ClockHttpResult<nlohmann::json> post_to_clock_candidates(const DeviceLinkState& link, const std::string& clock_url,
                                                         TransportMode mode, const std::string& path,
                                                         const nlohmann::json& body, std::uint64_t timeout_ms) {
  // Starting with "http_unreachable" gives an error even when the candidate list is empty.
  ClockHttpError last{std::nullopt, "http_unreachable"};
  for (const auto& base : candidate_clock_base_urls(link, clock_url, transport_mode_text(mode))) {
    auto reply = clock_http_post_json(link, base, path, body, timeout_ms);
    if (reply) return reply;
    last = reply.error();
  }
  return last;
}

Result<CommandResult> dispatch_mcp_command(const DeviceLinkState& link, const nlohmann::json& command,
                                           const std::string& clock_url, const std::string& transport_mode,
                                           const std::string& preferred_usb_port) {
  TransportMode mode = parse_transport_mode(transport_mode);
  if (prefers_usb(link, mode, preferred_usb_port)) {
    auto usb = usb_mcp_leg(link, preferred_usb_port, command, "USB B64_MCP OK", kUsbMcpTimeoutMs);
    if (usb) return usb;
    // In usb mode the USB error is returned as it stands; in auto mode the failure is dropped and
    // the LAN is tried.
    if (mode == TransportMode::usb) return usb;
  }
  auto http = post_to_clock_candidates(link, clock_url, mode, kAgentMcpPath, command, kHttpMcpTimeoutMs);
  // The specific HTTP error is not passed on; every LAN failure gives this one text.
  if (!http) return fail("HTTP MCP command failed");
  return CommandResult{true, "http", "HTTP MCP OK", std::move(*http)};
}

}  // namespace kh

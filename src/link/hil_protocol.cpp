/*
 * Speaks the clock's line-framed text protocol over USB serial: each request is one "@@HIL:…@@"
 * line written after any unread input is discarded, and replies are recognised by the marker that
 * opens them. MCP commands travel as Base64 of their exact JSON; b64_mcp_exchange reads lines
 * until a deadline, returning a configuration line at once, failing on an error line, and holding
 * an acknowledgement for a short follow-up window when a configuration is wanted. The public calls
 * first pick a port with ensure_serial_port and then run their exchange inside with_serial_port.
 */
#include "link/hil_protocol.h"

#include <algorithm>

#include "core/json_limits.h"
#include "core/text.h"
#include "link/base64.h"
#include "link/usb_serial.h"
#include "core/json_record.h"

namespace kh {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kConfigMarker = "@@CONFIG_JSON:";
constexpr std::string_view kShortAck = "@@HIL:ACK=B64_MCP:";
constexpr std::string_view kErrorMarker = "@@HIL_ERR:";
constexpr std::string_view kInfoMarker = "@@HIL_INFO:";

// Parse errors become an empty value, so callers treat bad JSON as "not this kind of line".
std::optional<nlohmann::json> parse_json(std::string_view text) {
  try {
    return parse_outside_json(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The configuration a "@@CONFIG_JSON:" line carries, when it decodes and parses.
std::optional<nlohmann::json> config_payload(const std::string& line) {
  auto at = line.find(kConfigMarker);
  if (at == std::string::npos) return std::nullopt;
  auto start = at + kConfigMarker.size();
  auto end = line.find("@@", start);
  // Without a closing "@@", npos makes the payload run to the end of the line.
  std::string payload = trim(std::string_view(line).substr(start, end == std::string::npos ? end : end - start));
  if (payload.empty()) return std::nullopt;
  auto bytes = base64_decode(payload);
  if (!bytes) return std::nullopt;
  return parse_json(*bytes);
}

// An ack that is a JSON object is returned as is; other text is wrapped, e.g. "done" becomes
// {"ok":true,"reply":"done"}, and "{bad" also falls back to the wrapper.
nlohmann::json ack_reply(const std::string& text) {
  if (!text.empty() && text.front() == '{') {
    if (auto value = parse_json(text)) return *value;
  }
  return nlohmann::json{{"ok", true}, {"reply", text}};
}

bool is_config_reply(const nlohmann::json& reply) {
  return reply.is_object() && (reply.contains("schema") || reply.contains("config") || reply.contains("device_config"));
}

// Text between `prefix` and the next "@@" after it, when both are in the line.
std::optional<std::string> framed_text(const std::string& line, std::string_view prefix) {
  auto at = line.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  auto start = at + prefix.size();
  // Unlike config_payload, the closing "@@" is required here.
  auto end = line.find("@@", start);
  if (end == std::string::npos) return std::nullopt;
  return line.substr(start, end - start);
}

milliseconds time_left(Clock::time_point deadline) {
  // Rounding up keeps a 0.4 ms remainder as a 1 ms wait rather than 0; a passed deadline gives 0.
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

}  // namespace

Status write_hil_frame(OpenSerialPort& port, const std::string& frame) {
  // Discarding first keeps a stale line from an earlier exchange from being taken as this
  // request's reply.
  discard_serial_input(port);
  return serial_write_all(port, frame + "\n");
}

Result<std::optional<std::string>> hil_request(OpenSerialPort& port, const std::string& frame, std::string_view marker,
                                               milliseconds timeout) {
  if (auto written = write_hil_frame(port, frame); !written) return fail(written.error());
  // Callers treat an empty found value as the marker not arriving within the timeout.
  return wait_for_serial_marker(port, marker, timeout);
}

Result<std::string> mcp_action_text(const nlohmann::json& command) {
  // Commands whose text is not UTF-8 are refused before anything is sent.
  auto text = json_record::dump_exact(command);
  if (!text) return fail("the command holds text that is not UTF-8");
  return "B64_MCP:" + base64_encode(*text);
}

bool hil_frame_text_safe(std::string_view text) {
  // An "@@" would end the frame early and a control byte such as a newline would split the line,
  // so either makes the text unusable in a frame.
  if (text.find("@@") != std::string_view::npos) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

McpReplyLine read_mcp_reply_line(const std::string& line, std::string_view action) {
  // Order matters: a configuration line wins over an ack in the same line, the ack that echoes
  // this action's text is tried before the short B64_MCP ack, and an error marker is checked last.
  if (auto config = config_payload(line)) return {McpReplyLine::Kind::config, std::move(*config), {}};
  const std::string echo_prefix = "@@HIL_ACK:" + std::string(action) + ":";
  for (std::string_view prefix : {std::string_view(echo_prefix), kShortAck}) {
    if (auto ack = framed_text(line, prefix)) return {McpReplyLine::Kind::ack, ack_reply(trim(*ack)), {}};
  }
  if (auto error = framed_text(line, kErrorMarker)) return {McpReplyLine::Kind::error, nullptr, std::move(*error)};
  return {};
}

Result<HilInfo> parse_hil_info_line(const std::string& text) {
  if (!starts_with(text, kInfoMarker) || text.size() < kInfoMarker.size() + 2 || !ends_with(text, "@@"))
    return fail("malformed_hil_info");
  try {
    // The JSON between the marker and the closing "@@": "@@HIL_INFO:{}@@" yields {}; a parse error
    // message is returned in the failure.
    return parse_outside_json(text.substr(kInfoMarker.size(), text.size() - kInfoMarker.size() - 2));
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("hil_info_json_err: ") + e.what());
  }
}

HilActionReply read_hil_action_line(const std::string& text, std::string_view prefix) {
  HilActionReply reply;
  // When the framing does not match, text stays empty and no JSON is parsed.
  if (starts_with(text, prefix) && ends_with(text, "@@") && text.size() >= prefix.size() + 2)
    reply.text = text.substr(prefix.size(), text.size() - prefix.size() - 2);
  if (!reply.text.empty() && reply.text.front() == '{') {
    try {
      reply.json = parse_outside_json(reply.text);
    } catch (const nlohmann::json::exception&) {
    }
  }
  return reply;
}

Result<nlohmann::json> b64_mcp_exchange(OpenSerialPort& port, const nlohmann::json& command, std::uint64_t timeout_ms,
                                        bool wait_for_config) {
  auto action = mcp_action_text(command);
  if (!action) return fail(action.error());
  if (auto written = write_hil_frame(port, "@@HIL:ACTION:" + *action + "@@"); !written) return fail(written.error());

  auto deadline = Clock::now() + milliseconds(timeout_ms);
  std::optional<nlohmann::json> held;
  while (Clock::now() < deadline) {
    auto wait = time_left(deadline);
    // Once an ack is held, each further read waits at most kAckFollowUpMs, so a missing
    // configuration only delays the held ack briefly.
    if (held) wait = std::min(wait, milliseconds(kAckFollowUpMs));
    auto line = serial_read_line(port, wait);
    if (!line) return fail(line.error());
    // A read that returns no line ends the loop; the held ack, if any, is then the answer.
    if (!line->has_value()) break;
    auto read = read_mcp_reply_line(**line, *action);
    switch (read.kind) {
      case McpReplyLine::Kind::config:
        return std::move(read.value);
      case McpReplyLine::Kind::ack:
        // With wait_for_config set, an ack that already looks like a configuration (schema, config
        // or device_config member) ends the wait at once.
        if (!wait_for_config || is_config_reply(read.value)) return std::move(read.value);
        held = std::move(read.value);  // the configuration may still follow
        break;
      case McpReplyLine::Kind::error:
        return fail("usb_hil_error:" + read.error);
      case McpReplyLine::Kind::other:
        break;
    }
  }
  if (held) return *held;
  return fail("usb_action_timeout:" + *action);
}

Result<UsbMcpReply> usb_mcp_exchange(const UsbSerialLink& link, const std::string& preferred_port,
                                     const nlohmann::json& command, std::uint64_t timeout_ms, bool wait_for_config) {
  auto port = ensure_serial_port(link, preferred_port);
  if (!port) return fail(port.error());
  auto reply = with_serial_port(
      link, [&](OpenSerialPort& open) { return b64_mcp_exchange(open, command, timeout_ms, wait_for_config); });
  if (!reply) return fail(reply.error());
  // The reply carries the port name ensure_serial_port chose.
  return UsbMcpReply{*port, std::move(*reply)};
}

Result<HilInfoReply> read_hil_info(const UsbSerialLink& link, const std::string& preferred_port) {
  auto port = ensure_serial_port(link, preferred_port);
  if (!port) return fail(port.error());
  auto info = with_serial_port(link, [&](OpenSerialPort& open) -> Result<nlohmann::json> {
    // A clock given longer for its PONG gets no less for its INFO: tests widen the PONG waits
    // for a simulated clock on a loaded machine, and its INFO comes from the same thread. The
    // product's PONG waits are shorter, so a real clock has the 600 ms.
    const auto wait = std::max(milliseconds(kHilInfoTimeoutMs), std::max(link.ping_open_port, link.ping_new_port));
    auto found = hil_request(open, "@@HIL:INFO@@", kInfoMarker, wait);
    if (!found) return fail(found.error());
    if (!found->has_value()) return fail("usb_info_timeout");
    return parse_hil_info_line(**found);
  });
  if (!info) {
    // Only an INFO timeout closes the port; other failures leave it open.
    if (info.error() == "usb_info_timeout") close_serial_port(link);
    return fail(info.error());
  }
  return HilInfoReply{*port, std::move(*info)};
}

Result<HilActionReply> hil_action(const UsbSerialLink& link, const std::string& preferred_port,
                                  const std::string& action, std::uint64_t timeout_ms) {
  // The action text goes into the frame and the expected ack prefix as is, so it is checked before
  // any port is opened.
  if (!hil_frame_text_safe(action)) return fail("Invalid HIL action text");
  auto port = ensure_serial_port(link, preferred_port);
  if (!port) return fail(port.error());
  return with_serial_port(link, [&](OpenSerialPort& open) -> Result<HilActionReply> {
    const std::string prefix = "@@HIL_ACK:" + action + ":";
    auto found = hil_request(open, "@@HIL:ACTION:" + action + "@@", prefix, milliseconds(timeout_ms));
    if (!found) return fail(found.error());
    if (!found->has_value()) return fail("usb_action_timeout:" + action);
    HilActionReply reply = read_hil_action_line(**found, prefix);
    reply.port = *port;
    return reply;
  });
}

}  // namespace kh

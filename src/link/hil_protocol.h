#pragma once
// The clock's USB line protocol: "@@"-framed text lines. The desktop writes "@@HIL:..." frames;
// the clock answers with "@@HIL_PONG:", "@@HIL_INFO:", "@@HIL_ACK:", "@@HIL:ACK=B64_MCP:",
// "@@CONFIG_JSON:" or "@@HIL_ERR:" lines. Markers are found anywhere in a line (the clock may
// print log text before them), and every request first throws away whatever arrived before it.
//
// `usb_mcp_exchange`, `read_hil_info` and `hil_action` each open (or re-check) the port and run
// one exchange; call them inside `run_usb_conversation`, which closes the port afterwards.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "link/usb_serial.h"

namespace kh {

// The clock's INFO object; "fw_variant" and "fw_version" are the keys the link itself reads.
using HilInfo = nlohmann::json;

struct HilInfoReply {
  std::string port;
  HilInfo info;
};

struct UsbMcpReply {
  std::string port;
  nlohmann::json reply;
};

struct HilActionReply {
  std::string port;
  std::string text;                    // between the acknowledgement prefix and the closing "@@"
  std::optional<nlohmann::json> json;  // the text as a JSON object, when it is one
};

inline constexpr std::uint64_t kHilInfoTimeoutMs = 600;
inline constexpr std::uint64_t kAckFollowUpMs = 90;

// "B64_MCP:" followed by the command's compact JSON in Base64, or the JSON writer's message.
Result<std::string> mcp_action_text(const nlohmann::json& command);

// Whether a text may travel inside one frame: no control characters (a line feed would end the
// frame early and let the rest pass as a frame of its own) and no "@@".
bool hil_frame_text_safe(std::string_view text);

// What one line from the clock means to the MCP exchange whose action text is `action`
// ("B64_MCP:..."). A configuration line wins over an acknowledgement on the same line, and either
// over an error.
struct McpReplyLine {
  enum class Kind { other, config, ack, error };
  Kind kind = Kind::other;
  nlohmann::json value;  // the configuration, or what the acknowledgement carried
  std::string error;     // the clock's error text
};
McpReplyLine read_mcp_reply_line(const std::string& line, std::string_view action);

// The INFO object of a line from "@@HIL_INFO:" to its closing "@@". Errors: "malformed_hil_info",
// "hil_info_json_err: {}".
Result<HilInfo> parse_hil_info_line(const std::string& text);

// The acknowledgement of a raw action from a line that starts with `prefix` ("@@HIL_ACK:{}:"); the
// port is left empty.
HilActionReply read_hil_action_line(const std::string& text, std::string_view prefix);

// Empties what arrived before, then writes `frame` and its line feed. For frames of other features
// on the same port (provisioning, power, screen capture).
Status write_hil_frame(OpenSerialPort& port, const std::string& frame);

// `write_hil_frame`, then the text from `marker` to the end of the first line that contains it;
// nothing when `timeout` passes first.
Result<std::optional<std::string>> hil_request(OpenSerialPort& port, const std::string& frame, std::string_view marker,
                                               std::chrono::milliseconds timeout);

// The MCP exchange on a port the caller holds. With `wait_for_config` an acknowledgement is held
// while the clock may still send its configuration ("@@CONFIG_JSON:"), for up to 90 ms of silence.
// Errors: "usb_action_timeout:{}", "usb_hil_error:{}", and the serial texts.
Result<nlohmann::json> b64_mcp_exchange(OpenSerialPort& port, const nlohmann::json& command, std::uint64_t timeout_ms,
                                        bool wait_for_config);

// `ensure_serial_port`, then the MCP exchange.
Result<UsbMcpReply> usb_mcp_exchange(const UsbSerialLink& link, const std::string& preferred_port,
                                     const nlohmann::json& command, std::uint64_t timeout_ms, bool wait_for_config);

// The INFO exchange. Errors: "usb_info_timeout" (the port is then closed), "malformed_hil_info",
// "hil_info_json_err: {}".
Result<HilInfoReply> read_hil_info(const UsbSerialLink& link, const std::string& preferred_port);

// A raw action such as "SIM_APPROVE": "@@HIL:ACTION:{}@@", answered by "@@HIL_ACK:{}:...@@".
// Errors: "usb_action_timeout:{}"; "Invalid HIL action text" for a text that would break the
// framing.
Result<HilActionReply> hil_action(const UsbSerialLink& link, const std::string& preferred_port,
                                  const std::string& action, std::uint64_t timeout_ms);

}  // namespace kh

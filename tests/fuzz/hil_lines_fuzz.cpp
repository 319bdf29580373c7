// libFuzzer target for what the clock sends over USB: the bytes are cut into lines as the serial
// reader cuts them, and every line goes through the readers of the MCP, INFO and action replies.
// Base64 is held to its canonical form both ways.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "link/base64.h"
#include "link/hil_protocol.h"
#include "link/usb_serial.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_base64(std::string_view text) {
  if (auto bytes = kh::base64_decode(text)) check(kh::base64_encode(*bytes) == text);
  auto again = kh::base64_decode(kh::base64_encode(text));
  check(again && *again == text);
}

void read_line(const std::string& line, const std::string& action) {
  check(line.find('\n') == std::string::npos && kh::to_valid_utf8(line) == line && kh::trim(line) == line);

  auto mcp = kh::read_mcp_reply_line(line, action);
  if (mcp.kind == kh::McpReplyLine::Kind::ack) check(mcp.value.is_object());
  if (mcp.kind == kh::McpReplyLine::Kind::error) check(mcp.error.find("@@") == std::string::npos);

  // As the marker search hands them over: from the marker to the end of the line.
  if (auto at = line.find("@@HIL_INFO:"); at != std::string::npos) {
    auto info = kh::parse_hil_info_line(line.substr(at));
    check(info.ok() || kh::starts_with(info.error(), "malformed_hil_info") ||
          kh::starts_with(info.error(), "hil_info_json_err: "));
  }
  constexpr std::string_view prefix = "@@HIL_ACK:SIM_APPROVE:";
  if (auto at = line.find(prefix); at != std::string::npos) {
    auto reply = kh::read_hil_action_line(line.substr(at), prefix);
    check(reply.text.empty() || reply.text.size() + prefix.size() + 2 <= line.size() - at);
    if (reply.json) check(reply.json->is_object());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte sets how many bytes each read of the port delivers.
  const std::size_t chunk = data[0] % 64 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string action = *kh::mcp_action_text({{"cmd", "get_config"}});

  std::string pending;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    pending += stream.substr(at, chunk);
    while (auto line = kh::take_serial_line(pending)) {
      read_line(*line, action);
      check_base64(*line);
    }
    if (pending.size() > kh::kSerialPendingLimit) pending.clear();
  }
  check(pending.find('\n') == std::string::npos);
  check_base64(stream);
  return 0;
}

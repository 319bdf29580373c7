#include "conversation/clock_intercom.h"

#include "state/app_state.h"
#include "link/clock_lan_channel.h"
#include "link/transport.h"

namespace kh {

namespace {

bool accepted(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto ok = reply.find("ok");
  return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

Result<ClockIntercomReply> send_clock_intercom_command(const nlohmann::json& command, const ClockIntercomLink& link,
                                                       AppState& state) {
  ClockIntercomReply out;
  if (link.usb_port) {
    auto sent = usb_mcp_leg(state.link, *link.usb_port, command, "USB intercom command", kUsbMcpTimeoutMs);
    if (!sent) return fail(sent.error());
    out.via = "usb";
    out.detail = sent->detail;
    out.reply = sent->data.value_or(nullptr);
  } else {
    if (!link.lan) return fail("No clock link for the intercom command");
    auto session = open_clock_lan_target_session(state.link, *link.lan);
    if (!session) return fail(session.error());
    auto client = clock_lan_client(state.link);
    if (!client) return fail(client.error());
    auto reply = clock_lan_exchange(*session, *client, command);
    if (!reply) return fail(reply.error());
    out.via = "lan";
    out.detail = "Clock intercom command accepted";
    out.reply = std::move(*reply);
  }
  if (!accepted(out.reply)) return fail("The clock rejected the intercom command");
  return out;
}

}  // namespace kh

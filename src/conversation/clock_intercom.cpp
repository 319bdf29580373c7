/*
 * Sends one JSON command to the clock over USB when a port is set, otherwise to the LAN target,
 * and accepts only an object reply whose "ok" is true.
 */
#include "conversation/clock_intercom.h"

#include "state/app_state.h"
#include "link/clock_lan_channel.h"
#include "link/transport.h"

namespace kh {

namespace {

constexpr const char* kRejected = "The clock rejected the intercom command";

bool accepted(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto ok = reply.find("ok");
  return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

Result<CommandResult> send_clock_intercom_command(const nlohmann::json& command, const ClockIntercomLink& link,
                                                  AppState& state) {
  // USB wins when both links are set; an empty port string still selects USB.
  if (link.usb_port) {
    auto sent = dispatch_mcp_command(state.link, command, "", "usb", *link.usb_port);
    if (!sent) return fail(sent.error());
    if (!accepted(sent->data.value_or(nullptr))) return fail(kRejected);
    return sent;
  }
  if (!link.lan) return fail("No clock link for the intercom command");
  auto session = open_clock_lan_target_session(state.link, *link.lan);
  if (!session) return fail(session.error());
  auto client = clock_lan_client(state.link);
  if (!client) return fail(client.error());
  // A session and a client are opened for every command, and a failure at any step returns that
  // step's error text.
  auto reply = clock_lan_exchange(*session, *client, command);
  if (!reply) return fail(reply.error());
  if (!accepted(*reply)) return fail(kRejected);
  return CommandResult{true, "lan", "Clock intercom command accepted", std::move(*reply)};
}

}  // namespace kh

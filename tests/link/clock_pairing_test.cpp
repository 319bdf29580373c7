// The whole pairing path against the simulated parley clock: a key made for the clock's MAC, handed
// over USB, then sealed exchanges over both LAN transports.
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "core/paths.h"
#include "core/text.h"
#include "link/clock_lan_channel.h"
#include "link/clock_lan_key.h"
#include "link/provisioning.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_parley.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using Json = nlohmann::json;

// Runs the full flow in order: make the key, send it over the simulated serial line, read the LAN
// state for the challenge, then make sealed exchanges over HTTP and then over WebSocket.
TEST(ClockPairing, UsbKeyThenSealedExchangesOverBothTransports) {
  test::TempHome home;
  ASSERT_TRUE(create_dir_all(app_data_dir()));
  test::ScratchDir scratch;
  test::SimClock sim;
  test::SimParley parley{sim};
  AppState state;
  state.link = test::loopback_link_state(scratch.path());

  // The key is keyed by the MAC the simulated clock reports, so the file name and the paired clock
  // match.
  const std::string mac = sim.info().at("device_mac");
  auto key = load_or_create_clock_lan_key(mac);
  ASSERT_TRUE(key) << key.error();
  // The pairing payload carries the MAC in upper case next to the key, with kind and minimum
  // version 1.0.6 for the USB provisioning step.
  UsbProvisioningRequest pairing{sim.pty_path(), Json{{"device_mac", ascii_upper(mac)}, {"key", *key}},
                                 kLocalIntercomKeyKind, SemVer{1, 0, 6, ""}, false};
  auto paired = run_usb_provisioning(state, pairing);
  ASSERT_TRUE(paired) << paired.error();
  // The simulated clock now holds the same key the desktop stored, which the sealed exchanges
  // below depend on.
  EXPECT_EQ(parley.paired_key(), *key);

  auto lan_state = fetch_clock_lan_state(state.link, sim.http_url(), 350);
  ASSERT_TRUE(lan_state);
  EXPECT_EQ(lan_state->at("local_talk_lan_ready"), true);
  // The fresh challenge from the clock's state is needed to open a session. A stale one would not
  // match the clock.
  std::string challenge = lan_state->at("local_talk_lan_challenge");

  auto client = clock_lan_client(state.link);
  ASSERT_TRUE(client);
  // With the WebSocket flag false, the session holds no WebSocket slot and each exchange goes over
  // HTTP.
  auto session = open_clock_lan_target_session(state.link, ClockLanTarget{sim.http_url(), *key, challenge, false});
  ASSERT_TRUE(session) << session.error();
  EXPECT_FALSE(session->ws_slot);
  auto over_http = clock_lan_exchange(*session, *client, Json{{"action", "local_talk_turn"}, {"seq", 1}});
  ASSERT_TRUE(over_http) << over_http.error();
  EXPECT_EQ(over_http->at("echo").at("seq"), 1);

  // The clock moves to a new challenge: the HTTP exchange learns it and goes on.
  parley.channel().set_challenge("fedcba9876543210fedcba9876543210");
  auto renewed = clock_lan_exchange(*session, *client, Json{{"seq", 2}});
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(session->challenge_hex, "fedcba9876543210fedcba9876543210");

  // The WebSocket session is opened with the challenge the HTTP session learned, and it uses the
  // link state's shared WebSocket slot.
  auto ws_session =
      open_clock_lan_target_session(state.link, ClockLanTarget{sim.http_url(), *key, session->challenge_hex, true});
  ASSERT_TRUE(ws_session) << ws_session.error();
  EXPECT_EQ(ws_session->ws_slot, state.link.clock_lan_ws_slot);
  for (int seq : {3, 4}) {
    auto over_ws = clock_lan_exchange(*ws_session, *client, Json{{"seq", seq}});
    ASSERT_TRUE(over_ws) << over_ws.error();
    EXPECT_EQ(over_ws->at("echo").at("seq"), seq);
  }
  // Both WebSocket exchanges share one handshake. The clock saw four commands in all, seq 1 and 2
  // over HTTP and 3 and 4 over WebSocket, with the last one exactly as sent.
  EXPECT_EQ(parley.channel().ws_handshakes(), 1);
  ASSERT_EQ(parley.channel().commands().size(), 4u);
  EXPECT_EQ(parley.channel().commands()[3], (Json{{"seq", 4}}));
}

// A clock's LAN state is read only from an allowed numeric address, with a usable HTTP client.
TEST(ClockLanState, OnlyFromAllowedAddresses) {
  test::ScratchDir scratch;
  test::SimClock sim;
  test::SimParley parley{sim};
  AppState state;
  state.link = test::loopback_link_state(scratch.path());
  EXPECT_TRUE(fetch_clock_lan_state(state.link, sim.http_url(), 350));
  // A host name is refused even though it could be resolved.
  EXPECT_FALSE(fetch_clock_lan_state(state.link, "http://desk.example/", 350)) << "a name is not an address";

  state.link.clock_lan_accept_loopback = false;
  EXPECT_FALSE(fetch_clock_lan_state(state.link, sim.http_url(), 350));
  state.link.clock_lan_accept_loopback = true;
  state.link.direct_http_client.reset();
  EXPECT_FALSE(fetch_clock_lan_state(state.link, sim.http_url(), 350));
  auto client = clock_lan_client(state.link);
  EXPECT_EQ(client ? "" : client.error(), "Clock LAN client unavailable");

  std::size_t state_reads = 0;
  // Only the first fetch reached the clock. Each refused case fails before any request is sent.
  for (const auto& r : sim.http_requests()) state_reads += r.target == "/api/v1/parley/state";
  EXPECT_EQ(state_reads, 1u);
}

}  // namespace
}  // namespace kh

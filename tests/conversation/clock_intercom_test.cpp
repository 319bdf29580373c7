/*
 * Checks send_clock_intercom_command over the two links a ClockIntercomLink can name: a USB port
 * on a simulated clock's pseudo-terminal, or a LAN target on a simulated encrypted channel. The
 * fixture points both simulators at one shared `reply`, so a test sets it and then reads back what
 * each link made of it. One test confirms that an accepted reply comes back whole, with the link's
 * own via and detail text, and that each simulator saw the command once. The other shows that only
 * a JSON boolean true under "ok" counts as acceptance.
 */
#include "conversation/clock_intercom.h"

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_clock_lan_channel.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using Json = nlohmann::json;

// One clock reachable both ways: its USB line on a pseudo-terminal and its encrypted LAN channel,
// answering every intercom command with the same reply.
class ClockIntercom : public ::testing::Test {
 protected:
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string challenge = "00112233445566778899aabbccddeeff";
  test::ScratchDir scratch;
  test::SimClock sim;
  test::SimClockLanChannel channel{key, challenge};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  Json reply = Json{{"ok", true}};

  void SetUp() override {
    // Link state is rooted in this test's own scratch folder.
    state->link = test::loopback_link_state(scratch.path());
    // Both responders capture `this` and read `reply` when called, so a test may change it after
    // SetUp.
    sim.on_mcp("intercom_probe", [this](const Json&) { return reply; });
    channel.set_responder([this](const Json&) { return reply; });
  }
  ClockIntercomLink usb() const { return {sim.pty_path(), std::nullopt}; }
  // The LAN target reuses the key and challenge the channel was built with.
  ClockIntercomLink lan() const { return {std::nullopt, ClockLanTarget{channel.base_url(), key, challenge, false}}; }
};

TEST_F(ClockIntercom, AcceptedRepliesComeBackAsTheLinksOwnResult) {
  const Json command = {{"action", "intercom_probe"}, {"n", 7}};
  reply = Json{{"ok", true}, {"role", "geek"}, {"n", 7}};
  struct Case {
    const char* name;
    ClockIntercomLink link;
    const char* via;
    const char* detail;  // over USB the MCP dispatch's own text
  };
  for (const Case& c :
       {Case{"usb", usb(), "usb", "USB B64_MCP OK"}, Case{"lan", lan(), "lan", "Clock intercom command accepted"}}) {
    SCOPED_TRACE(c.name);
    auto sent = send_clock_intercom_command(command, c.link, *state);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(sent->ok);
    EXPECT_EQ(sent->via, c.via);
    EXPECT_EQ(sent->detail, c.detail);
    EXPECT_EQ(sent->data, reply) << "the clock's reply, whole";
  }
  // The loop sent over each link once, so each simulator must hold exactly one copy of the
  // command, unaltered.
  ASSERT_EQ(sim.mcp_commands().size(), 1u);
  EXPECT_EQ(sim.mcp_commands()[0].via, "usb");
  EXPECT_EQ(sim.mcp_commands()[0].command, command);
  EXPECT_EQ(channel.commands(), std::vector<Json>{command});
}

TEST_F(ClockIntercom, OnlyABooleanTrueOkIsAccepted) {
  struct Case {
    Json answer;
    bool over_usb;  // the USB line reads an acknowledgement that is no JSON object as a plain "ok"
  };
  const std::vector<Case> refused = {{Json{{"ok", false}}, true},  {Json{{"ok", "true"}}, true},
                                     {Json{{"ok", 1}}, true},      {Json{{"done", true}}, true},
                                     {Json::array({true}), false}, {Json("ok"), false}};
  for (const Case& c : refused) {
    reply = c.answer;
    std::vector<ClockIntercomLink> links{lan()};
    // Array and string answers are tried over LAN only, because over USB they would pass as
    // acknowledged.
    if (c.over_usb) links.push_back(usb());
    for (const auto& link : links) {
      SCOPED_TRACE(c.answer.dump() + (link.usb_port ? " over usb" : " over lan"));
      auto sent = send_clock_intercom_command(Json{{"action", "intercom_probe"}}, link, *state);
      // Mapping success to an empty string lets one comparison cover both outcomes and print the
      // actual error when they differ.
      EXPECT_EQ(sent ? "" : sent.error(), "The clock rejected the intercom command");
    }
  }
}

}  // namespace
}  // namespace kh

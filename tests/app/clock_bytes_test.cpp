// Bytes that are not UTF-8 in what the clock sends (its INFO line, the text of an acknowledgement)
// reach the page as U+FFFD: the hub answers every command and goes on serving.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "state/app_state.h"
#include "support/hub_fixture.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"

namespace kh {
namespace {

using J = nlohmann::json;

const std::string kNotUtf8 = "\xA1\xF6";
const std::string kReplacement = "\xEF\xBF\xBD";

struct Case {
  const char* name;
  std::function<void(test::SimClock&)> script;
  const char* command;
};

TEST(BytesFromTheClock, AreAnsweredAsReplacementCharactersAndTheHubGoesOn) {
  const std::vector<Case> cases = {
      {"an INFO line", [](test::SimClock& sim) {
         sim.on_serial("INFO", [](const test::SimSerialRequest&) -> test::SimReply {
           return {{"@@HIL_INFO:{\"fw_variant\":\"task-lamp\",\"fw_version\":\"" + kNotUtf8 + "\"}@@"}};
         });
       }, "refresh_now"},
      {"an acknowledgement's text", [](test::SimClock& sim) {
         sim.on_serial("MCP:pet_interact", [](const test::SimSerialRequest& request) -> test::SimReply {
           return {test::sim_ack(request.action, "purr " + kNotUtf8)};
         });
       }, "trigger_pet_interact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir scratch;
    test::SimClock sim;  // outlives the hub that talks to it
    c.script(sim);
    const J settings = {{"transport_mode", "usb"}, {"preferred_usb_port", sim.pty_path()}, {"clock_url", sim.http_url()}};
    test::HubFixture hub({}, settings.dump());
    // Before any command runs: the link stays on this machine, with PING waits a busy one meets.
    hub.state().link = test::loopback_link_state(scratch.path());
    for (int round = 0; round < 2; ++round) {
      auto answer = hub.call(c.command);
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, 200) << answer->body;
      const J body = J::parse(answer->body, nullptr, false);
      EXPECT_FALSE(body.is_discarded()) << "the answer is JSON";
      EXPECT_NE(answer->body.find(kReplacement), std::string::npos) << answer->body;
      EXPECT_EQ(answer->body.find(kNotUtf8), std::string::npos);
    }
    auto after = hub.call("get_settings");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->status, 200);
  }
}

}  // namespace
}  // namespace kh

/*
 * Checks pushes of display language, persona and time to the simulated clock, both through direct
 * calls and through the command table the front end dispatches. language() calls
 * apply_clock_language with the current settings under the transport mode that use() picks. call()
 * dispatches a named command and blocks on a promise until the reply callback fires. The LAN
 * fallback in mode auto, a 404 from older firmware, and a firmware variant that sets its language
 * through a serial simulator action each get their own checks.
 */
#include "device_ops/clock_pushes.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <future>

#include "state/commands.h"
#include "support/live_clock.h"
#include "app/registry.h"

namespace kh {
namespace {

using J = nlohmann::json;
using test::SimReply;
using test::SimSerialRequest;

// This computer's local time as the clock shows it, "HH:MM".
std::string local_hhmm(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[6];
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
  return text;
}

class ClockPushes : public ::testing::Test, protected test::LiveClock {
 protected:
  Result<CommandResult> language(const std::string& lang) {
    return apply_clock_language(*state, lang, std::nullopt, false, settings());
  }
  CommandReply call(const std::string& name, J args = J::object()) {
    static const auto table = build_command_table();
    std::promise<CommandReply> answer;
    EXPECT_TRUE(dispatch_command(*table, state, name, CommandPayload{std::move(args)},
                                 [&](CommandReply reply) { answer.set_value(std::move(reply)); }));
    return answer.get_future().get();
  }
};

TEST_F(ClockPushes, LanguageOverUsbAndItsFallbacks) {
  auto done = language("ZH_tw");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->via, "usb");
  // The language is normalised before it is pushed, so ZH_tw becomes zh-TW.
  EXPECT_EQ(done->detail, "USB display language (zh-TW) applied");
  EXPECT_EQ(model.languages_pushed(), std::vector<std::string>{"zh-TW"});

  // A clock that refuses the change: mode usb rejects with its text, mode auto asks the LAN.
  sim.on_mcp("config_set", [](const J&) { return J{{"ok", false}, {"error", "busy"}}; });
  EXPECT_EQ(language("fr").error(), "busy");
  use("auto");
  done = language("fr");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->via, "http");
  EXPECT_EQ(done->detail, "POST /api/v1/system/lang (fr) OK");

  // Older firmware without the LAN path: a 404 counts as done.
  use("http");
  model.update([](test::SimClockStatus& s) { s.lang_path_missing = true; });
  // An unrecognised language falls back to en, and the 404 is reported as success with a distinct
  // via and no data.
  done = language("klingon");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->via, "http-404-ignored");
  EXPECT_EQ(done->detail, "Legacy firmware 404 ignored for /api/v1/system/lang (en)");
  EXPECT_FALSE(done->data);
}

TEST_F(ClockPushes, ParleyClockSetsItsLanguageThroughTheSimulatorAction) {
  model.update([](test::SimClockStatus& s) { s.fw_variant = "parley-clock"; });
  // This variant refuses config_set as unsupported, so the language goes through the SIM_SET_LANG
  // serial action instead.
  sim.on_mcp("config_set", [](const J&) { return J{{"ok", false}, {"error", "unsupported_action"}}; });
  bool obey = true;
  sim.on_serial("ACTION:SIM_SET_LANG", [&](const SimSerialRequest& r) -> SimReply {
    const std::string lang = r.action.substr(r.action.find(':') + 1);
    // obey decides whether the simulated clock really changes its language. The push reads the
    // status back and fails when it did not change.
    if (obey) model.update([&](test::SimClockStatus& s) { s.ui_lang = lang; });
    return {test::sim_ack(r.action, "ok")};
  });
  auto done = language("ja");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->via, "usb");
  // The reply data is the clock's confirmed state, ok with the new ui_lang.
  EXPECT_EQ(done->data, (J{{"ok", true}, {"ui_lang", "ja"}}));

  obey = false;
  EXPECT_EQ(language("de").error(), "USB clock did not change its display language");
}

TEST_F(ClockPushes, FrontEndCommands) {
  const auto asked = std::chrono::system_clock::now();
  auto persona = call("set_clock_persona", {{"avatarId", "duck"}, {"nickname", "Quack"}, {"ttsRate", 400}});
  ASSERT_TRUE(persona.ok()) << persona.error();
  EXPECT_EQ((*persona)["via"], "usb");
  // The persona push updates both avatar id and nickname on the clock.
  EXPECT_EQ(model.status().avatar_id, "duck");
  EXPECT_EQ(model.status().avatar_name, "Quack");
  // The clock learnt this computer's local time (the minute may have turned meanwhile).
  const std::string shown = model.clock_hhmm();
  const std::string after = local_hhmm(std::chrono::system_clock::now());
  EXPECT_TRUE(shown == local_hhmm(asked) || shown == after) << "the clock shows " << shown << " at " << after;
  // The new avatar is also recorded as active in the shared character state.
  EXPECT_EQ(state->characters.read()->active_avatar_id, "duck");

  // A missing avatarId fails with the shared missing-key text for this command.
  EXPECT_EQ(call("set_clock_persona", {{"nickname", "x"}}).error(),
            missing_key_text("set_clock_persona", "avatarId"));

  ASSERT_TRUE(call("trigger_pet_interact").ok());
  EXPECT_EQ(mcp_count("pet_interact"), 1u);

  auto lang = call("sync_clock_language", {{"lang", "  "}});
  ASSERT_TRUE(lang.ok()) << lang.error();
  EXPECT_EQ((*lang)["detail"], "USB display language (en) applied") << "a blank argument takes the settings' language";

  auto time = call("sync_clock_time");
  ASSERT_TRUE(time.ok()) << time.error();
  // Syncing time sends a second set_persona; the first came with the persona push above.
  EXPECT_EQ(mcp_count("set_persona"), 2u);

  auto state_json = call("refresh_now");
  ASSERT_TRUE(state_json.ok());
  // refresh_now returns clock state that reflects the avatar set earlier.
  EXPECT_EQ((*state_json)["avatar_id"], "duck");
  auto frame = call("fetch_screen_mirror");
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ((*frame)["via"], "usb");

  sim.unplug();
  // With the clock unplugged, the command reports failure.
  EXPECT_FALSE(call("trigger_pet_interact").ok());
}

}  // namespace
}  // namespace kh

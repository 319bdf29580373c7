/*
 * Tests the device_audio_test command from two sides: the reader that turns its `req` argument
 * into a request, and the dispatched command run against a simulated clock. The reader takes
 * either an object read by key or an array read by place. It also refuses a listed key that the
 * JSON parser saw twice. The fixture builds on test::LiveClock, whose `sim` and `state` the device
 * and voice simulators share, and it pins a human sound mode spoken by a built-in system voice.
 * Replies arrive through a callback, so `call` blocks on a promise until dispatch hands one back.
 */
#include <gtest/gtest.h>

#include <future>

#include "state/commands.h"
#include "clock_voice/device_audio_test.h"
#include "device_config/device_config_store.h"
#include "support/live_clock.h"
#include "support/sim_clock_uploads.h"
#include "support/sim_clock_voice.h"
#include "app/registry.h"

namespace kh {
namespace {

using J = nlohmann::json;

TEST(DeviceAudioTestRequest, ObjectArrayAndDefaults) {
  // A null argument means no request was given, and it is read as every default: full mode, no
  // playback on the Mac, and falling back to the Mac allowed.
  auto absent = read_device_audio_test_request(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->mode, "full");
  EXPECT_FALSE(absent->play_on_mac);
  EXPECT_TRUE(absent->fallback_to_mac);

  // By key, the mode text is kept exactly as given, with its spaces and case. A volume of 150 is
  // accepted here and is only capped to 100 later, as the command test below shows. The unknown
  // key is ignored.
  const J object = {{"mode", " SIGNATURE "}, {"volume_pct", 150}, {"unknown", 1}};
  auto by_key = read_device_audio_test_request(&object);
  ASSERT_TRUE(by_key) << by_key.error();
  EXPECT_EQ(by_key->mode, " SIGNATURE ");
  EXPECT_EQ(by_key->volume_pct, std::optional<std::uint8_t>(150));

  // By place, the array fills mode, play_on_mac, fallback_to_mac and lang in that order; muted is
  // not given and stays false.
  const J array = J::array({"voice", true, false, "de"});
  auto by_place = read_device_audio_test_request(&array);
  ASSERT_TRUE(by_place) << by_place.error();
  EXPECT_EQ(by_place->mode, "voice");
  EXPECT_TRUE(by_place->play_on_mac);
  EXPECT_FALSE(by_place->fallback_to_mac);
  EXPECT_EQ(by_place->lang, std::optional<std::string>("de"));
  EXPECT_FALSE(by_place->muted);

  // A volume of 300 is refused, and so is a bare string, which is neither an object nor an array.
  const J wrong = {{"volume_pct", 300}};
  EXPECT_FALSE(read_device_audio_test_request(&wrong));
  const J text = "full";
  EXPECT_FALSE(read_device_audio_test_request(&text));
}

// The door notes the keys its parser collapsed; a listed key given twice is refused whatever the
// two values, an unlisted one is skipped like any unlisted key.
TEST(DeviceAudioTestRequest, AListedKeyGivenTwiceIsRefused) {
  struct Case {
    const char* text;
    const char* error;  // empty: read
  };
  // The first three cases repeat a listed key, even with equal values or with a null first value.
  // The fourth repeats an unlisted key. The fifth repeats a key outside `req`, which this reader
  // never sees. In the last, the array is read by place, so its object element becomes the mode
  // and fails on its type.
  const Case cases[] = {
      {R"({"req":{"mode":"voice","mode":"signature"}})", "duplicate field `mode`"},
      {R"({"req":{"volume_pct":10,"muted":true,"volume_pct":10}})", "duplicate field `volume_pct`"},
      {R"({"req":{"lang":null,"lang":"de"}})", "duplicate field `lang`"},
      {R"({"req":{"extra":1,"extra":2,"mode":"voice"}})", ""},
      {R"({"req":{"mode":"voice"},"other":{"mode":1,"mode":2}})", ""},
      {R"({"req":[{"mode":1,"mode":2}]})", "invalid value for `mode`: invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    // The parser keeps one value per key and reports the repeated keys beside it. Both go into the
    // payload so that arg_read_context can tell the reader which keys under `req` were repeated.
    auto parsed = json_record::parse_json_noting_repeats(c.text);
    ASSERT_TRUE(parsed) << c.text;
    CommandPayload payload{parsed->value, false, parsed->duplicates};
    auto read = read_device_audio_test_request(find_arg(payload, "req"), arg_read_context(payload, "req"));
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
}

class DeviceAudioTest : public ::testing::Test, protected test::LiveClock {
 protected:
  // Both simulators attach to the same `sim`, so uploads, audio tests and played clips all come
  // from one simulated clock.
  test::SimClockDevices devices{sim};
  test::SimClockVoice voice{sim};

  DeviceAudioTest() {
    // Each test starts from a human sound mode spoken by a built-in system voice with an empty
    // custom text.
    state->device_config.write([](DeviceConfigV1& c) {
      c.audio.sound_mode = "human";
      c.audio.voice_engine = "system";
      c.audio.system_voice_name = "builtin:warm_female";
      c.audio.poetic_custom_text = "";
    });
  }
  CommandReply call(J args) {
    // The command table is built once and shared by every call. Dispatch must accept the command,
    // and the call then waits for the reply callback.
    static const auto table = build_command_table();
    std::promise<CommandReply> answer;
    EXPECT_TRUE(dispatch_command(*table, state, "device_audio_test", CommandPayload{std::move(args)},
                                 [&](CommandReply reply) { answer.set_value(std::move(reply)); }));
    return answer.get_future().get();
  }
};

TEST_F(DeviceAudioTest, ClockTestPlaysAndLevelsAreStored) {
  // "Chime" is answered as full mode. The volume of 150 reaches both the stored config and the
  // clock's set_config as 100.
  auto reply = call({{"req", {{"mode", "Chime"}, {"volume_pct", 150}, {"fallback_to_mac", false}}}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["mode"], "full");
  EXPECT_EQ((*reply)["synced_via"], "usb");
  EXPECT_EQ((*reply)["played_on_clock"], true);
  EXPECT_EQ((*reply)["played_on_mac"], false);
  EXPECT_FALSE((*reply)["adpcm_bytes"].is_null()) << "full mode prepares the completion voice";
  EXPECT_EQ(device_config_snapshot(*state).audio.volume_pct, 100);
  ASSERT_FALSE(devices.audio_tests().empty());
  EXPECT_EQ(devices.audio_tests().back()["mode"], "full");
  // Each set_config overwrites the flag, so only the last one recorded decides whether volume_sent
  // ends true.
  bool volume_sent = false;
  for (const auto& record : sim.mcp_commands())
    if (record.command.value("action", "") == "set_config") volume_sent = record.command.value("volume", 0) == 100;
  EXPECT_TRUE(volume_sent);
  // The size of the prepared completion voice is stored as custom_voice_bytes.
  EXPECT_EQ(device_config_snapshot(*state).custom_voice_bytes,
            std::optional<std::uint64_t>((*reply)["adpcm_bytes"].get<std::uint64_t>()));
}

TEST_F(DeviceAudioTest, ConnectedClockWithoutTheTestFallsBackToTheChime) {
  // A connected clock whose firmware answers audio_test with an unknown-action error, over both
  // the MCP path and the serial MCP line, makes the command fall back and report usb-legacy with
  // no voice used.
  state->glint_state.write([](GlintState& g) { g.connected = true; });
  sim.on_mcp("audio_test", [](const J&) { return J{{"ok", false}, {"error", "unknown action"}}; });
  sim.on_serial("MCP:audio_test",
                [](const test::SimSerialRequest&) -> test::SimReply { return {test::sim_hil_err("Unknown action: audio_test")}; });
  auto reply = call({{"req", {{"mode", "signature"}, {"fallback_to_mac", false}}}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["synced_via"], "usb-legacy");
  EXPECT_TRUE((*reply)["voice_used"].is_null());

  // Voice mode pushes the completion clip itself.
  auto spoken = call({{"req", {{"mode", "voice"}, {"fallback_to_mac", false}}}});
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_EQ((*spoken)["synced_via"], "usb-legacy");
  ASSERT_FALSE(voice.played().empty());
}

// The repeat is caught while the arguments are read. No MCP command reaches the clock, no audio
// test is recorded, and the stored muted flag stays false although one of the two values was true.
TEST_F(DeviceAudioTest, ARepeatedKeyIsRefusedBeforeTheClockHearsAnything) {
  auto parsed = json_record::parse_json_noting_repeats(R"({"req":{"mode":"signature","muted":false,"muted":true}})");
  ASSERT_TRUE(parsed);
  static const auto table = build_command_table();
  std::promise<CommandReply> answer;
  ASSERT_TRUE(dispatch_command(*table, state, "device_audio_test",
                               CommandPayload{parsed->value, false, parsed->duplicates},
                               [&](CommandReply reply) { answer.set_value(std::move(reply)); }));
  auto reply = answer.get_future().get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "invalid args `req` for command `device_audio_test`: duplicate field `muted`");
  EXPECT_TRUE(sim.mcp_commands().empty());
  EXPECT_TRUE(devices.audio_tests().empty());
  EXPECT_FALSE(device_config_snapshot(*state).audio.muted);
}

// With the completion voice off and no preferred USB port, nothing can play the test. The empty
// request, read as all defaults, then fails with the clock-side error as the command error.
TEST_F(DeviceAudioTest, NowherePlayedRejectsWithTheClockError) {
  state->device_config.write([](DeviceConfigV1& c) { c.audio.play_poetic_voice_on_done = false; });
  state->settings.write([](DesktopSettings& s) { s.preferred_usb_port = ""; });
  auto reply = call(J::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "no_active_usb_hil_device");
}

}  // namespace
}  // namespace kh

/*
 * Tests reading and writing the device config against a simulated clock that answers both over a
 * serial pseudo-terminal and over local HTTP. It covers the read in "usb", "http" and "auto" modes
 * with its fallback to the cached copy, and pushes with their size limit, refusals and
 * confirmation. It also covers the full set flow, which brings the stores, the settings, the
 * character store and the cloud hook in line, and the single-command path it falls back to. Clip
 * validation, agent actions, the push that follows a settings change and the table commands are
 * tested too. The fixture records the language and cloud hooks instead of running them, and seeds
 * a local config with a cloned voice "vc_local", so tests can see which local values survive a
 * read.
 */
#include <gtest/gtest.h>

#include <future>

#include "state/app_state.h"
#include "state/commands.h"
#include "state/hooks.h"
#include "state/shared_stores.h"
#include "core/character_store_file.h"
#include "core/settings_file.h"
#include "device_config/clock_actions.h"
#include "device_config/clock_sync.h"
#include "device_config/device_config_store.h"
#include "device_config/hooks.h"
#include "device_config/normalizer.h"
#include "device_config/set_flow.h"
#include "device_ops/clock_pushes.h"
#include "link/base64.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_clock_config.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace kh {
namespace {

using nlohmann::json;
using test::SimConfigStyle;

class ClockConfig : public ::testing::Test {
 protected:
  test::TempHome home;
  test::ScratchDir scratch;
  test::SimClock sim;
  // The config responder runs on top of sim; tests switch its reply style, replace its document or
  // make it refuse sets.
  test::SimClockConfig clock_config{sim};
  std::shared_ptr<AppState> shared = std::make_shared<AppState>();
  AppState& state = *shared;
  RecordedEvents events;
  // Requests that reached the two hooks, in order; the hooks only record them.
  std::vector<ClockLanguageRequest> languages;
  std::vector<CloudConfigCopy> cloud_copies;

  void SetUp() override {
    state.link = test::loopback_link_state(scratch.path());
    state.emit = events.emitter();
    state.hooks.apply_clock_language = [this](AppState&, const ClockLanguageRequest& r) { languages.push_back(r); };
    state.hooks.sync_device_config_to_cloud = [this](AppState&, const CloudConfigCopy& c) { cloud_copies.push_back(c); };
    // Tests start in "usb" mode; each test that needs another mode switches with use_mode.
    use_mode("usb");
    CharacterStore store = default_character_store("en");
    normalize_character_store(store, "en");
    state.characters.set(store);
    DeviceConfigV1 local = normalize_device_config(default_device_config());
    local.system.ui_lang = "en";
    local.audio.sound_mode = "cloned";
    local.audio.tts_voice_id = "vc_local";
    state.device_config.set(normalize_device_config(local));
  }

  void use_mode(const std::string& mode, std::string clock_url = "") {
    DesktopSettings s = normalize_desktop_settings(default_desktop_settings());
    s.language = "en";
    s.transport_mode = mode;
    // An empty URL means the simulator's own HTTP address. Only "http" mode drops the serial port,
    // so "auto" has both paths.
    s.clock_url = clock_url.empty() ? sim.http_url() : clock_url;
    s.preferred_usb_port = mode == "http" ? "" : sim.pty_path();
    state.settings.set(s);
  }
  ClockTarget target() const {
    DesktopSettings s = settings_snapshot(state);
    return {s.clock_url, s.transport_mode, s.preferred_usb_port};
  }
  // The fixed Wi-Fi address is what the language requests carry, as the fallback test checks.
  void set_clock(bool connected, std::string variant = "task-lamp", std::string mac = "") {
    GlintState g;
    g.connected = connected;
    g.fw_variant = std::move(variant);
    g.device_mac = std::move(mac);
    g.wifi_ip = "192.168.1.44";
    state.glint_state.set(g);
  }
  std::size_t http_requests(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : sim.http_requests()) n += r.target == path;
    return n;
  }
  bool file_exists() const { return std::filesystem::exists(device_config_file_path()); }
};

TEST_F(ClockConfig, GetOverUsbInBothReplyForms) {
  set_clock(true, "task-lamp", "a4:cf:12:0b:9e:01");
  // Both reply styles must lead to the same stored result.
  for (SimConfigStyle style : {SimConfigStyle::current, SimConfigStyle::config_line}) {
    clock_config.set_style(style);
    auto got = device_config_get(state);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["sync_via"], "usb");
    EXPECT_EQ((*got)["synced_from_device"], true);
    // Brightness 70 and volume 55 come from the simulated clock's document, not from the local
    // defaults.
    EXPECT_EQ((*got)["system"]["brightness_pct"], 70);
    EXPECT_EQ((*got)["device"]["device_id"], "A4CF120B9E01");
    // The reply carried no voice choices: the local ones stay.
    EXPECT_EQ((*got)["audio"]["tts_voice_id"], "vc_local");
    EXPECT_EQ((*got)["audio"]["volume_pct"], 55);
    DeviceConfigV1 stored = device_config_snapshot(state);
    // The returned JSON, the config cell and the file on disk all hold the same document.
    EXPECT_EQ(device_config_json(stored), *got);
    EXPECT_EQ(*parse_device_config_text(home.read(".kalvory/device_config.json")), stored);
  }
  // Each successful read emits one device-config event, so two reads give two.
  EXPECT_EQ(events.payloads("glint://device-config").size(), 2u);
  EXPECT_EQ(http_requests("/api/v1/device/config"), 0u);
}

// The display language goes to the clock as a "config_set" with only the system language: the
// clock keeps the rest of its document, so a read afterwards still finds its own volume.
TEST_F(ClockConfig, LanguageSyncKeepsTheClocksOtherSettings) {
  set_clock(true);
  // Only the language should go out, so the check below finds a single set with no "audio" block.
  auto sent = apply_clock_language(state, "ja", std::nullopt, false, settings_snapshot(state));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(clock_config.received_sets().size(), 1u);
  EXPECT_FALSE(clock_config.received_sets().back().contains("audio"));

  auto got = device_config_get(state);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["system"]["ui_lang"], "ja");
  EXPECT_EQ((*got)["system"]["brightness_pct"], 70);
  EXPECT_EQ((*got)["audio"]["volume_pct"], 55);
  EXPECT_EQ((*got)["persona"]["avatar_id"], "fox");
}

TEST_F(ClockConfig, GetOverTheLanFromOlderFirmware) {
  use_mode("http");
  clock_config.set_style(SimConfigStyle::legacy);
  json doc = test::SimClockConfig::default_document();
  doc["device"]["fw_id"] = "parley-clock";
  // Brightness 250 in the clock's document is expected back clamped to 100.
  doc["persona"]["custom_name"] = "Sparky";  // a default pet name: no choice of the user
  doc["system"]["brightness_pct"] = 250;
  clock_config.set_document(doc);
  // The size of the saved signature file, 3204 bytes, is reported as signature_adpcm_bytes.
  home.write(".kalvory/signature_sound_latest.adpcm", std::string(3204, 'x'));

  auto got = device_config_get(state);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["sync_via"], "http");
  EXPECT_EQ((*got)["device"]["fw_id"], "parley-clock");
  EXPECT_EQ((*got)["system"]["brightness_pct"], 100);
  EXPECT_EQ((*got)["persona"]["avatar_id"], "fox");
  EXPECT_EQ((*got)["persona"]["custom_name"], "");
  EXPECT_EQ((*got)["signature_adpcm_bytes"], 3204);
  // The LAN read uses only the HTTP config endpoint and sends no MCP commands.
  EXPECT_EQ(sim.mcp_commands().size(), 0u);
}

TEST_F(ClockConfig, GetFallsBackToTheCachedCopy) {
  set_clock(true, "parley-clock", "");
  GlintState g = glint_state_snapshot(state);
  // The cached copy takes the firmware version from the connection state, trimmed.
  g.fw_version = "  1.0.7-rc1  ";
  state.glint_state.set(g);

  // Mode "usb": the clock refuses; the LAN is never asked.
  sim.on_serial("MCP:config_get", [](const test::SimSerialRequest& r) {
    return test::SimReply{test::sim_ack(r.action, R"({"ok":false})")};
  });
  auto refused = device_config_get(state);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["sync_via"], "cache");
  EXPECT_EQ((*refused)["synced_from_device"], false);
  EXPECT_EQ((*refused)["device"]["fw_id"], "parley-clock");
  EXPECT_EQ((*refused)["device"]["fw_version"], "1.0.7-rc1");
  EXPECT_EQ(http_requests("/api/v1/device/config"), 0u);
  // A cache result is returned but not saved: no file is written, and the cell's sync_via stays
  // unset.
  EXPECT_FALSE(file_exists());
  EXPECT_FALSE(device_config_snapshot(state).sync_via);

  // Mode "http" with nothing listening: the cache again, announced but not saved.
  use_mode("http", test::refusing_url());
  auto unreachable = device_config_get(state);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ((*unreachable)["sync_via"], "cache");
  EXPECT_FALSE(file_exists());
  // Both cache fallbacks still emitted an event.
  EXPECT_EQ(events.payloads("glint://device-config").size(), 2u);

  // Mode "auto" without a port: only the LAN; an answer that is no configuration ends the read.
  use_mode("auto");
  DesktopSettings s = settings_snapshot(state);
  s.preferred_usb_port = "";
  state.settings.set(s);
  sim.on_http("GET", "/api/v1/device/config",
              [](const test::ServedRequest&) { return test::ServedResponse{200, "application/json", R"({"ok":true})"}; });
  sim.clear_records();
  auto not_config = device_config_get(state);
  EXPECT_EQ((*not_config)["sync_via"], "cache");
  EXPECT_EQ(sim.serial_frames().size(), 0u);
  // In "auto" without a port, only the LAN is tried, once, and no serial frame is sent.
  EXPECT_EQ(http_requests("/api/v1/device/config"), 1u);
}

TEST_F(ClockConfig, PushSizeLimitAndUsbRefusals) {
  DeviceConfigV1 big = device_config_snapshot(state);
  // A 17000-character ID pushes the payload past the 16384-byte limit, so it is rejected before
  // any serial frame is sent.
  big.device.device_id = std::string(17000, 'Z');
  auto too_big = push_device_config(state, target(), big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().rfind("Device config payload too large: ", 0), 0u);
  EXPECT_NE(too_big.error().find(" B (max 16384)"), std::string::npos);
  EXPECT_TRUE(sim.serial_frames().empty());

  clock_config.refuse_sets(json{{"ok", false}, {"error", ""}});
  auto empty_error = push_device_config(state, target(), device_config_snapshot(state));
  ASSERT_FALSE(empty_error);
  // An empty error string from the clock is passed on as the error text unchanged.
  EXPECT_EQ(empty_error.error(), "");
  clock_config.refuse_sets(json{{"ok", false}, {"error", 7}});
  // A non-string error is replaced by a fixed code, and in "usb" mode the LAN is never tried.
  EXPECT_EQ(push_device_config(state, target(), device_config_snapshot(state)).error(), "usb_config_set_failed");
  EXPECT_EQ(http_requests("/api/v1/device/config"), 0u);

  // Mode "auto": a refusal over USB sends the LAN request next (which is refused too).
  use_mode("auto");
  auto lan_too = push_device_config(state, target(), device_config_snapshot(state));
  ASSERT_FALSE(lan_too);
  EXPECT_EQ(http_requests("/api/v1/device/config"), 1u);
  // The LAN refusal's error text includes the HTTP status.
  EXPECT_NE(lan_too.error().find("500"), std::string::npos) << lan_too.error();
}

TEST_F(ClockConfig, PushConfirmsFromTheReply) {
  DeviceConfigV1 wanted = device_config_snapshot(state);
  wanted.persona.custom_names = {{"en", "  Kiki "}};
  auto over_usb = push_device_config(state, target(), wanted);
  ASSERT_TRUE(over_usb) << over_usb.error();
  EXPECT_EQ(over_usb->via, "usb");
  // The stored result is confirmed from the clock's reply, so synced_from_device is set.
  EXPECT_TRUE(over_usb->config.synced_from_device.value_or(false));
  json sent = clock_config.received_sets().back();
  // The sent payload uses the older keys: the English custom name, trimmed, and the local defaults
  // 85 and 75, not the clock's 70 and 55.
  EXPECT_EQ(sent["persona"]["avatar_name"], "Kiki");
  EXPECT_EQ(sent["display"]["brightness_pct"], 85);
  EXPECT_EQ(sent["audio"]["volume"], 75);

  // An older clock only acknowledges: the pushed document stands.
  use_mode("http");
  clock_config.set_style(SimConfigStyle::legacy);
  auto over_lan = push_device_config(state, target(), wanted);
  ASSERT_TRUE(over_lan) << over_lan.error();
  EXPECT_EQ(over_lan->via, "http");
  // The legacy reply carries no voice, so the local voice stands and sync_via records the path
  // used.
  EXPECT_EQ(over_lan->config.audio.tts_voice_id, "vc_local");
  EXPECT_EQ(over_lan->config.sync_via, "http");
}

TEST_F(ClockConfig, SetFlowOverUsbBringsEverythingInLine) {
  set_clock(true, "task-lamp", "a4:cf:12:0b:9e:01");
  // The existing key must be cleared, because the completion text changes below.
  state.poetic_voice_key.set(std::string("old-key"));
  DesktopSettings s = settings_snapshot(state);
  s.cloud_api_token = "tok";
  state.settings.set(s);
  TrayItem mute;
  std::vector<bool> ticks;
  mute.set_checked = [&](bool on) { ticks.push_back(on); };
  mute.set_text = [](const std::string&) {};
  state.tray_mute_item.set(mute);

  DeviceConfigV1 wanted = device_config_snapshot(state);
  wanted.system.ui_lang = "zh-TW";
  wanted.persona.avatar_id = "neko";
  wanted.audio.muted = true;
  wanted.audio.poetic_custom_text = "done!";
  auto stored = apply_device_config(state, wanted);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->sync_via, "usb");
  EXPECT_EQ(stored->device.device_id, "A4CF120B9E01");
  EXPECT_EQ(device_config_snapshot(state), *stored);
  EXPECT_EQ(*parse_device_config_text(home.read(".kalvory/device_config.json")), *stored);
  EXPECT_FALSE(state.poetic_voice_key.read_or(std::string("x")));
  ASSERT_FALSE(ticks.empty());
  // The first tick is the mute from the new config.
  EXPECT_TRUE(ticks[0]);  // later ticks come from the tray refresh of the language change

  CharacterStore store = character_store_snapshot(state);
  EXPECT_EQ(store.active_avatar_id, "neko");
  EXPECT_EQ(find_character_profile(store.profiles, "neko")->nickname, "奈奈喵");
  // The store follows the new avatar and language, and its file is loaded back as equal.
  EXPECT_EQ(load_character_store(characters_file_path(), "zh-TW"), store);
  DesktopSettings after = settings_snapshot(state);
  EXPECT_EQ(after.language, "zh-TW");
  // The settings take the new language and the local voice, while the API token set before is
  // kept.
  EXPECT_EQ(after.cloud_tts_voice, "vc_local");
  EXPECT_EQ(after.cloud_api_token, "tok");
  ASSERT_EQ(cloud_copies.size(), 1u);
  // The cloud copy carries the MAC as the connection state has it, with its colons and lowercase.
  EXPECT_EQ(cloud_copies[0].mac, "a4:cf:12:0b:9e:01");
  // The config set itself carried the language, so the separate language hook was never called.
  EXPECT_TRUE(languages.empty());
}

TEST_F(ClockConfig, SetFlowFallsBackToSingleCommands) {
  use_mode("http");
  set_clock(true);
  // Every config_set is refused, so the flow falls back to single commands, and the result is
  // marked "cache".
  clock_config.refuse_sets(json{{"ok", false}});
  DesktopSettings s = settings_snapshot(state);
  s.cloud_api_token = "tok";
  state.settings.set(s);
  DeviceConfigV1 wanted = device_config_snapshot(state);
  wanted.audio.volume_pct = 30;
  wanted.persona.avatar_id = "duck";
  wanted.persona.custom_name = "Quacky";
  state.poetic_voice_key.set(std::string("kept"));  // nothing the completion voice depends on changes

  auto stored = apply_device_config(state, wanted);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->sync_via, "cache");
  EXPECT_EQ(stored->synced_from_device, false);
  EXPECT_EQ(state.poetic_voice_key.read_or(std::nullopt), "kept");
  ASSERT_EQ(languages.size(), 1u);
  // With the set refused, the language goes through the hook, with the current UI language and the
  // clock's address.
  EXPECT_EQ(languages[0].ui_lang, "en");
  EXPECT_EQ(languages[0].wifi_ip, "192.168.1.44");
  std::vector<json> commands;
  for (const auto& c : sim.mcp_commands()) commands.push_back(c.command);
  ASSERT_EQ(commands.size(), 2u);
  // The clock knows no "/api/v1/agent/config": the audio action went to its MCP endpoint.
  EXPECT_EQ(commands[0], json({{"action", "set_config"}, {"muted", false}, {"volume", 30}}));
  EXPECT_EQ(commands[1]["action"], "set_persona");
  EXPECT_EQ(commands[1]["avatar_name"], "Quacky");
  // The persona command carries the time fields added by make_set_persona_command.
  EXPECT_TRUE(commands[1].contains("unix_ts") && commands[1].contains("tz_offset_min"));
  EXPECT_EQ(cloud_copies.size(), 1u);

  // Not connected: nothing else is sent.
  set_clock(false);
  languages.clear();
  sim.clear_records();
  ASSERT_TRUE(apply_device_config(state, wanted));
  EXPECT_TRUE(languages.empty());
  EXPECT_TRUE(sim.mcp_commands().empty());
}

TEST_F(ClockConfig, SetFlowRejectsBadChimesAndFailedSaves) {
  DeviceConfigV1 wanted = device_config_snapshot(state);
  wanted.audio.signature_sound = "custom";
  // The 4-byte header is followed by 100 bytes of data; the existing note gives the step index.
  std::string clip = std::string("\x00\x00\x59\x00", 4) + std::string(100, '\x11');  // step index 89
  wanted.imported_chime = base64_encode(clip);
  auto bad = apply_device_config(state, wanted);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid two-second clock audio clip");
  // The clip is rejected before anything is sent to the clock.
  EXPECT_TRUE(clock_config.received_sets().empty());

  // A file under device_config.json makes that path a directory, so saving the config fails.
  home.write(".kalvory/device_config.json/blocked", "x");
  wanted.imported_chime.reset();
  DeviceConfigV1 before = device_config_snapshot(state);
  auto unsaved = apply_device_config(state, wanted);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().rfind("Failed to write device_config.json: ", 0), 0u) << unsaved.error();
  EXPECT_EQ(clock_config.received_sets().size(), 1u);  // the clock was updated first
  // After the failed save, the cell keeps its old value and no event is emitted.
  EXPECT_EQ(device_config_snapshot(state), before);
  EXPECT_TRUE(events.payloads("glint://device-config").empty());
}

TEST(ClockClip, Limits) {
  // The bytes are filled with 0x22; byte 2 carries the step index and byte 3 the reserved value.
  auto clip = [](std::size_t size, unsigned char step = 0, unsigned char reserved = 0) {
    std::string bytes(size, '\x22');
    if (size > 2) bytes[2] = static_cast<char>(step);
    if (size > 3) bytes[3] = static_cast<char>(reserved);
    return base64_encode(bytes);
  };
  EXPECT_TRUE(validate_clock_clip(clip(5)));
  // 16004 bytes is the largest size accepted, 16005 is refused, and so is a non-zero reserved
  // byte.
  EXPECT_TRUE(validate_clock_clip(clip(16004, 88)));
  EXPECT_EQ(validate_clock_clip(clip(4)).error(), "Invalid two-second clock audio clip");
  // 16005 bytes encode to 5335×4 = 21340 characters, which is under the text limit below, so this
  // rejection comes from the decoded size.
  EXPECT_EQ(validate_clock_clip(clip(16005)).error(), "Invalid two-second clock audio clip");
  EXPECT_EQ(validate_clock_clip(clip(100, 0, 1)).error(), "Invalid two-second clock audio clip");
  EXPECT_EQ(validate_clock_clip("not base64!").error(), "Invalid music clip");
  std::string at_limit(21848, 'A');
  // The text length is checked on its own: 21848 characters passes that check, and one more fails
  // it.
  EXPECT_NE(validate_clock_clip(at_limit).error(), "Music clip exceeds two seconds");
  EXPECT_EQ(validate_clock_clip(at_limit + "A").error(), "Music clip exceeds two seconds");
}

TEST_F(ClockConfig, AgentActions) {
  use_mode("http");
  auto audio = push_clock_audio_settings(state, target(), 150, false);
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->via, "http");
  // The detail echoes the requested 150, while the command sent carries the volume clamped to 100.
  EXPECT_EQ(audio->detail, "音量=150%, 静音=false");
  EXPECT_EQ(sim.mcp_commands().back().command, json({{"action", "set_config"}, {"muted", false}, {"volume", 100}}));
  EXPECT_EQ(http_requests("/api/v1/agent/config"), 1u);

  use_mode("usb", sim.http_url());
  DesktopSettings s = settings_snapshot(state);
  s.preferred_usb_port = (scratch.path() / "ttyACM9").string();
  state.settings.set(s);
  sim.clear_records();
  // The port does not exist. In "usb" mode this fails with no HTTP request at all.
  auto unplugged = send_clock_action(state, target(), {{"action", "x"}}, "/api/v1/agent/x", "d", 300);
  ASSERT_FALSE(unplugged);
  EXPECT_EQ(unplugged.error(), "no_active_usb_hil_device");
  EXPECT_TRUE(sim.http_requests().empty());

  use_mode("usb");
  auto over_usb = push_clock_audio_settings(state, target(), 20, true);
  ASSERT_TRUE(over_usb) << over_usb.error();
  EXPECT_EQ(over_usb->via, "usb");
}

TEST_F(ClockConfig, PushAfterSettingsSendsTheLanguageLast) {
  set_clock(true);
  auto config = std::make_shared<const DeviceConfigV1>(device_config_snapshot(state));
  std::size_t sets_when_language_sent = 99;
  state.hooks.apply_clock_language = [&](AppState&, const ClockLanguageRequest& r) {
    sets_when_language_sent = clock_config.received_sets().size();
    languages.push_back(r);
  };
  DesktopSettings s = settings_snapshot(state);
  push_config_after_settings(shared, config, ConfigPushTarget{s.clock_url, s.transport_mode, s.preferred_usb_port, "ja"});
  // The language hook runs only after the config set has been received.
  EXPECT_EQ(sets_when_language_sent, 1u);
  ASSERT_EQ(languages.size(), 1u);
  EXPECT_EQ(languages[0].ui_lang, "ja");

  GlintState blank;
  blank.wifi_ip = "   ";
  state.glint_state.set(blank);
  // With no config, nothing is set. A blank Wi-Fi address is passed on as no address.
  push_config_after_settings(shared, nullptr, ConfigPushTarget{s.clock_url, s.transport_mode, s.preferred_usb_port, "en"});
  EXPECT_EQ(clock_config.received_sets().size(), 1u);
  ASSERT_EQ(languages.size(), 2u);
  EXPECT_FALSE(languages[1].wifi_ip);
}

TEST_F(ClockConfig, CommandsThroughTheTable) {
  CommandTable table;
  register_device_config_commands(table);
  auto call = [&](const std::string& name, json args) {
    // The reply is awaited through a future, so the call works whether dispatch replies at once or
    // from another thread.
    std::promise<CommandReply> done;
    auto future = done.get_future();
    EXPECT_TRUE(dispatch_command(table, shared, name, CommandPayload{std::move(args)},
                                 [&](CommandReply r) { done.set_value(std::move(r)); }));
    return future.get();
  };
  EXPECT_EQ(call("device_config_set", json::object()).error(), missing_key_text("device_config_set", "config"));
  EXPECT_EQ(call("device_config_set", {{"config", {{"audio", {{"volume_pct", 300}}}}}}).error(),
            invalid_arg_text("device_config_set", "config", "invalid value: integer `300`, expected u8"));
  // Both argument errors are caught before anything reaches the clock.
  EXPECT_TRUE(clock_config.received_sets().empty());
  auto set = call("device_config_set", {{"config", {{"persona", {{"avatar_id", "bmo"}}}}}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ((*set)["persona"]["avatar_id"], "bmo");
  auto got = call("device_config_get", json::object());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["persona"]["avatar_id"], "bmo");
}

}  // namespace
}  // namespace kh

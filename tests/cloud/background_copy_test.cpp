/*
 * Tests the request body built from a device configuration for a cloud device, and
 * sync_device_config_to_cloud. That call lists the account's cloud devices and PATCHes at most one
 * of them, picked by the clock's MAC or by the configuration's device id. Failures in that copy
 * report nothing and publish no event. The last test drives the copy through device_config_set
 * with the cloud hooks installed. That PATCH arrives after the save returns, so the test waits for
 * it.
 */
#include <gtest/gtest.h>

#include "cloud/cloud_commands.h"
#include "cloud/devices.h"
#include "cloud_fixture.h"
#include "core/character_store.h"
#include "state/device_config.h"
#include "device_config/device_config_store.h"
#include "device_config/hooks.h"
#include "device_config/normalizer.h"
#include "device_config/set_flow.h"
#include "support/link_fixtures.h"

namespace kh {
namespace {

using Json = nlohmann::json;
using test::CloudFixture;

// The configuration is normalized so that payload inputs look like saved ones. ui_lang defaults to
// "en".
DeviceConfigV1 config_with(const std::string& avatar, const std::string& ui_lang = "en") {
  DeviceConfigV1 c = default_device_config();
  c.persona.avatar_id = avatar;
  c.system.ui_lang = ui_lang;
  return normalize_device_config(c);
}

TEST(CloudDevicePayload, ProfileFieldsFromTheConfiguration) {
  // The custom name for "ja" is blank after trimming, so the nickname falls back to the trimmed
  // custom_name. The duck avatar brings role_preset "geek".
  DeviceConfigV1 duck = config_with("duck", "ja");
  duck.persona.custom_names["ja"] = "   ";
  duck.persona.custom_name = " Quacky ";
  Json body = cloud_device_payload(duck);
  EXPECT_EQ(body["avatar_id"], "duck");
  EXPECT_EQ(body["language"], "ja");
  EXPECT_EQ(body["role_preset"], "geek");
  EXPECT_EQ(body["nickname"], "Quacky");
  EXPECT_EQ(body["device_config"], device_config_wire_value(normalize_device_config(duck)));

  DeviceConfigV1 named = config_with("neko", "en");
  named.persona.custom_names["en"] = " Whiskers ";
  named.persona.custom_name = "Other";
  // A non-blank custom name for the UI language wins over custom_name, and it is trimmed too.
  EXPECT_EQ(cloud_device_payload(named)["nickname"], "Whiskers");

  // For these two avatars both keys are left out entirely rather than sent empty.
  for (const char* avatar : {"deva", "custom"}) {
    Json plain = cloud_device_payload(config_with(avatar));
    EXPECT_FALSE(plain.contains("role_preset")) << avatar;
    EXPECT_FALSE(plain.contains("nickname")) << avatar;
  }
}

// Which cloud device the copy lands on.
TEST(CloudBackgroundCopy, ChoosesOnlyThisClocksDevice) {
  struct Case {
    const char* name;
    std::vector<std::string> cloud_macs;
    std::optional<std::string> clock_mac;
    std::string device_id;    // the configuration's identity
    std::optional<int> patched;  // index of the device updated, if any
  };
  // MAC comparison ignores letter case and separators. With no match among several devices, or one
  // device of a different known clock, nothing is patched. A lone device is taken only when the
  // clock's MAC is unknown. An unreadable clock address falls back to matching the configuration's
  // device_id against device MACs.
  const Case cases[] = {
      {"matching dash form", {"11:11:11:11:11:11", "AA-BB-CC-DD-EE-FF"}, "aa:bb:cc:dd:ee:ff", "", 1},
      {"matching bare form", {"aabbccddeeff"}, "AA:BB:CC:DD:EE:FF", "", 0},
      {"two, none matching", {"11:11:11:11:11:11", "22:22:22:22:22:22"}, "aa:bb:cc:dd:ee:ff", "", std::nullopt},
      {"one device, other clock", {"11:11:11:11:11:11"}, "aa:bb:cc:dd:ee:ff", "", std::nullopt},
      {"one device, clock unknown", {"11:11:11:11:11:11"}, std::nullopt, "", 0},
      {"unreadable address, device id matches", {"11:11:11:11:11:11", "A1B2C3D4E5F6"}, "n/a", "A1B2C3D4E5F6", 1},
      {"no devices", {}, "aa:bb:cc:dd:ee:ff", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudFixture f;
    std::vector<std::string> ids;
    // add_device returns the id that the PATCH path is built from.
    for (const auto& mac : c.cloud_macs) ids.push_back(f.cloud.add_device("ann@example.com", {{"device_mac", mac}}));
    std::string token = f.cloud.sign_in_token("ann@example.com");
    DeviceConfigV1 config = config_with("duck");
    config.device.device_id = c.device_id;
    sync_device_config_to_cloud(CloudConfigCopy{f.cloud.base_url() + "/", " " + token + " ", c.clock_mac, config});
    std::size_t patches = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto sent = f.cloud.requests_to("PATCH", "/api/v1/devices/" + ids[i]);
      patches += sent.size();
      if (c.patched && static_cast<std::size_t>(*c.patched) == i) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].headers["authorization"], "Bearer " + token);
        EXPECT_EQ(Json::parse(sent[0].body)["role_preset"], "geek");
      }
    }
    // Exactly one PATCH across all devices when a match is expected, otherwise none.
    EXPECT_EQ(patches, c.patched ? 1u : 0u);
  }
}

TEST(CloudBackgroundCopy, QuietOnEveryFailure) {
  CloudFixture f;
  f.cloud.add_device("ann@example.com", {{"device_mac", "aa:bb:cc:dd:ee:ff"}});
  std::string token = f.cloud.sign_in_token("ann@example.com");
  CloudConfigCopy copy{f.cloud.base_url(), token, "aa:bb:cc:dd:ee:ff", config_with("duck")};
  for (const char* body : {"not json", R"({"devices":"nope"})"}) {
    // Each fault answers one request, so every sync meets a fresh failure: a body that is not
    // JSON, then a "devices" value that is not a list.
    f.cloud.fault("GET", "/api/v1/devices", {200, "application/json", body}, 1);
    sync_device_config_to_cloud(copy);
  }
  f.cloud.fault("GET", "/api/v1/devices", {500, "text/plain", "down"}, 1);
  sync_device_config_to_cloud(copy);
  sync_device_config_to_cloud(CloudConfigCopy{f.cloud.base_url(), "  ", "aa:bb:cc:dd:ee:ff", config_with("duck")});
  // Three failing syncs send one GET each, and the blank-token sync adds none.
  EXPECT_EQ(f.cloud.requests_to("GET", "/api/v1/devices").size(), 3u) << "a blank token sends nothing";
  EXPECT_TRUE(f.cloud.requests_to("PATCH", "/api/v1/devices/" + f.cloud.devices("ann@example.com")[0]["id"].get<std::string>()).empty());
  EXPECT_EQ(f.count("glint://settings") + f.count("glint://cloud-account"), 0u);
}

// Saving a configuration through the set flow copies it to this clock's cloud device.
TEST(CloudBackgroundCopy, FollowsAConfigurationSave) {
  CloudFixture f;
  test::ScratchDir scratch;
  // The clock URL points at a closed loopback port and the USB port does not exist, so no clock
  // answers. The save still has to succeed and the cloud copy still has to follow.
  f.state->link = test::loopback_link_state(scratch.path());
  f.state->settings.write([](DesktopSettings& s) {
    s.clock_url = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
    s.transport_mode = "http";
    s.preferred_usb_port = "/nonexistent/kalvory-test-tty";
  });
  CharacterStore store = default_character_store("en");
  normalize_character_store(store, "en");
  f.state->characters.set(store);
  GlintState clock;
  clock.device_mac = "AA:BB:CC:DD:EE:FF";
  // The clock reports its MAC in upper case, while the matching cloud device stores it in lower
  // case.
  f.state->glint_state.set(clock);
  install_cloud_hooks(f.state->hooks);

  std::string other = f.cloud.add_device("ann@example.com", {{"device_mac", "11:11:11:11:11:11"}});
  std::string mine = f.cloud.add_device("ann@example.com", {{"device_mac", "aa:bb:cc:dd:ee:ff"}});
  f.sign_in_as("ann@example.com");

  DeviceConfigV1 config = config_with("duck");
  config.persona.custom_names["en"] = "Quacky";
  auto saved = device_config_set(*f.state, config);
  ASSERT_TRUE(saved) << saved.error();
  // Waits up to 20 s, because the PATCH is sent after device_config_set has returned.
  ASSERT_TRUE(f.cloud.wait_for_requests("PATCH", "/api/v1/devices/" + mine, 1, std::chrono::seconds(20)));
  auto patch = f.cloud.requests_to("PATCH", "/api/v1/devices/" + mine);
  ASSERT_EQ(patch.size(), 1u);
  Json body = Json::parse(patch[0].body);
  EXPECT_EQ(body["avatar_id"], "duck");
  EXPECT_EQ(body["nickname"], "Quacky");
  EXPECT_TRUE(body["device_config"].is_object());
  EXPECT_TRUE(f.cloud.requests_to("PATCH", "/api/v1/devices/" + other).empty());
  // The fake cloud's stored devices show the nickname only on the clock's own device.
  for (const auto& device : f.cloud.devices("ann@example.com"))
    EXPECT_EQ(device.value("nickname", ""), device["id"] == mine ? "Quacky" : "");
}

}  // namespace
}  // namespace kh

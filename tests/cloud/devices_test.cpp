/*
 * Tests the cloud side of a connected clock: reading its MAC from a fake sysfs tree, building and
 * sending device-profile edits to a fake cloud, and binding the clock to an account, including
 * handing a cloud credential over a pseudo-terminal to a simulated clock. CloudFixture supplies
 * the hub state, the fake cloud and the recorded events, and CloudBind adds a simulated clock
 * whose GlintState the hub reads. Each case writes state first, then makes the call, then reads
 * the fake's request log, the stored settings and the emitted events.
 */
#include "cloud/devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "cloud/clock_mac.h"
#include "cloud/session.h"
#include "cloud_fixture.h"
#include "device_config/hooks.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_parley.h"

namespace kh {
namespace {

using Json = nlohmann::json;
using test::CloudFixture;

// Dash, colon or no separators are accepted, mixed separators too, and one-digit groups are
// zero-padded ("a" gives "0a"). A wrong group count, an empty group, a non-hex digit or a trailing
// separator gives nullopt. So does the all-zero address, in every spelling.
TEST(ClockMac, NormalForm) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff"},
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"  aabbccddeeff ", "aa:bb:cc:dd:ee:ff"},
      {"aa:bb-cc:dd-ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"a:b:c:d:e:f", "0a:0b:0c:0d:0e:0f"},
      {"aa:bb:cc:dd:ee", std::nullopt},
      {"aa:bb:cc:dd:ee:ff:", std::nullopt},
      {"aaa:bb:cc:dd:ee:ff", std::nullopt},
      {"aabbccddeef", std::nullopt},
      {"gg:bb:cc:dd:ee:ff", std::nullopt},
      {"aa::cc:dd:ee:ff", std::nullopt},
      {"", std::nullopt},
      {"00:00:00:00:00:00", std::nullopt},
      {"000000000000", std::nullopt},
      {"0:0:0:0:0:0", std::nullopt},
      {"1234567890", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_mac_address(text), expected) << text;
  // Only the hex digits survive, upper-cased, whatever separators sit between them.
  EXPECT_EQ(hex_digits_upper("aa:bb-cc dd.ee/ff"), "AABBCCDDEEFF");
}

// The clock's USB interfaces come from a fake sysfs tree; their serial numbers stand for the
// clock's MAC address.
TEST(ClockMac, DetectionOnUsb) {
  // The tree has two interfaces with vendor 303a and product 1001 whose serials are MACs (ttyACM1,
  // ttyACM2), one whose serial is not (ttyACM0), and a MAC-like serial under another vendor
  // (ttyUSB0) that must never be picked.
  test::ScratchDir scratch;
  test::FakeSysfs tree(scratch.path());
  tree.add({"ttyACM0", "cdc_acm", "303a", "1001", true, "", "", "12345678"});       // not a MAC
  tree.add({"ttyACM1", "cdc_acm", "303a", "1001", true, "", "", "A1B2C3D4E5F6"});
  tree.add({"ttyACM2", "cdc_acm", "303a", "1001", true, "", "", "11-22-33-44-55-66"});
  tree.add({"ttyUSB0", "cp210x", "10c4", "ea60", true, "", "", "AABBCCDDEEFF"});    // another vendor
  platform::SerialDiscoveryRoots roots{tree.sysfs(), tree.dev()};

  // Baseline: connected over "usb+http" on ttyACM2. Each case below changes one thing from it.
  GlintState usb;
  usb.connected = true;
  usb.via = "usb+http";
  usb.usb_port = tree.dev_path("ttyACM2");
  struct Case {
    std::function<void(GlintState&)> change;
    std::string source;
    std::optional<std::string> mac;
  };
  // Traced outcomes: the port's own serial wins. The port path matches even when padded and
  // lower-cased. An unknown port falls back to ttyACM1, the only other 303a:1001 interface with a
  // MAC serial. A valid snapshot MAC outranks USB, and an invalid one is ignored. Over plain
  // "http", a disconnected clock or an empty port gives not_found, even with a snapshot MAC.
  const Case cases[] = {
      {[](GlintState&) {}, "Windows USB VID_303A&PID_1001", "11:22:33:44:55:66"},
      {[&](GlintState& s) { s.usb_port = " " + tree.dev_path("ttyacm2"); }, "Windows USB VID_303A&PID_1001",
       "11:22:33:44:55:66"},
      {[](GlintState& s) { s.usb_port = "/dev/ttyACM9"; }, "Windows USB VID_303A&PID_1001", "a1:b2:c3:d4:e5:f6"},
      {[](GlintState& s) { s.device_mac = "DE-AD-BE-EF-00-01"; }, "device_snapshot", "de:ad:be:ef:00:01"},
      {[](GlintState& s) { s.device_mac = "not a mac"; }, "Windows USB VID_303A&PID_1001", "11:22:33:44:55:66"},
      {[](GlintState& s) {
         s.via = "http";
         s.device_mac = "de:ad:be:ef:00:01";
       },
       "not_found", std::nullopt},
      {[](GlintState& s) { s.connected = false; }, "not_found", std::nullopt},
      {[](GlintState& s) { s.usb_port.clear(); }, "not_found", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case edits a copy, so the baseline stays the same for the next.
    GlintState snapshot = usb;
    c.change(snapshot);
    auto found = detect_connected_clock_mac(snapshot, roots);
    EXPECT_EQ(found.source, c.source) << snapshot.usb_port << " " << snapshot.device_mac;
    EXPECT_EQ(found.mac, c.mac);
  }

  test::ScratchDir empty;
  // Roots with no interfaces under them give not_found.
  auto none = detect_connected_clock_mac(usb, {empty.path() / "sys", empty.path() / "dev"});
  EXPECT_EQ(none.source, "not_found");
}

TEST(CloudProfile, BodyFollowsTheCloudsKeys) {
  struct Case {
    CloudProfileEdit edit;
    std::string body;
  };
  // Values are trimmed. A blank nickname, voice or lang is dropped, yet an empty prompt is kept as
  // "system_prompt":"". Trailing members pick the keys: a blank key falls back to the default, and
  // a non-blank one is used untrimmed (" x "). Members are written in order nickname, avatar,
  // prompt, voice, lang, so a voice keyed "nickname" overwrites the nickname. dump() sorts keys,
  // so the expected strings are alphabetical.
  const Case cases[] = {
      {{"d", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt}, R"({"system_prompt":""})"},
      {{"d", "  ", std::nullopt, std::nullopt}, "{}"},
      {{"d", " Desk ", " duck ", " Be kind ", " alloy ", " zh-CN ", "persona", "voice", "lang"},
       R"({"avatar_id":"duck","lang":"zh-CN","nickname":"Desk","persona":"Be kind","voice":"alloy"})"},
      {{"d", std::nullopt, std::nullopt, "p", " ", "", "", "", ""}, R"({"system_prompt":"p"})"},
      {{"d", std::nullopt, std::nullopt, "p", std::nullopt, std::nullopt, " x "}, R"({" x ":"p"})"},
      // A later member under the same key replaces the earlier one.
      {{"d", "Desk", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "nickname"},
       R"({"nickname":"Desk"})"},
      {{"d", "Desk", std::nullopt, std::nullopt, "v", std::nullopt, std::nullopt, "nickname"}, R"({"nickname":"v"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_profile_body(c.edit).dump(), c.body);
}

TEST(CloudProfile, UpdateAgainstTheCloud) {
  CloudFixture f;
  // Before sign-in the update fails at once with a fixed text.
  EXPECT_EQ(cloud_update_device_profile(*f.state, {"  "}).error(), "请先登录 Kalvory 云端账号");
  f.cloud.use_alias_spellings(true);
  std::string id = f.cloud.add_device("ann@example.com", {{"device_mac", "aa:bb:cc:dd:ee:ff"}, {"system_prompt", "Old"}});
  f.sign_in_as("ann@example.com");
  EXPECT_EQ(cloud_update_device_profile(*f.state, {" "}).error(), "缺少设备 ID");
  EXPECT_TRUE(f.cloud.requests().empty());

  // The padded id is trimmed in the path. The empty prompt goes out under the "persona" key, while
  // the answer reports it back as system_prompt with prompt_key "persona".
  CloudProfileEdit edit{" " + id + " ", "Desk", std::nullopt, "", std::nullopt, std::nullopt, "persona"};
  auto updated = cloud_update_device_profile(*f.state, edit);
  ASSERT_TRUE(updated) << updated.error();
  auto patch = f.cloud.requests_to("PATCH", "/api/v1/devices/" + id);
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].body, R"({"nickname":"Desk","persona":""})");
  EXPECT_EQ((*updated)["nickname"], "Desk");
  EXPECT_EQ((*updated)["system_prompt"], "");
  EXPECT_EQ((*updated)["prompt_key"], "persona");
  // A successful update publishes the account once.
  EXPECT_EQ(f.count("glint://cloud-account"), 1u);

  // A JSON error reply is rendered like cloud_error_text. A 200 that is not JSON fails with a
  // parse prefix. Only prefixes are compared, since the parser's own message follows.
  const std::pair<test::ServedResponse, std::string> failures[] = {
      {{404, "application/json", R"({"code":"DEVICE_NOT_FOUND","message":"No such device"})"},
       "HTTP 404 [DEVICE_NOT_FOUND]: No such device"},
      {{200, "text/plain", "done"}, "解析设备更新响应失败: "},
  };
  for (const auto& [reply, error] : failures) {
    f.cloud.fault("PATCH", "/api/v1/devices/" + id, reply, 1);
    auto failed = cloud_update_device_profile(*f.state, {id});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().substr(0, error.size()), error);
  }
  // The device itself, not wrapped: the same answer.
  f.cloud.fault("PATCH", "/api/v1/devices/" + id, {200, "application/json", R"({"id":"x","nickname":"Flat"})"}, 1);
  auto flat = cloud_update_device_profile(*f.state, {id});
  ASSERT_TRUE(flat);
  EXPECT_EQ((*flat)["nickname"], "Flat");
  // A closed port fails at the transport, with the request-failure prefix rather than an HTTP
  // status.
  f.set_base_url(CloudFixture::closed_url());
  EXPECT_EQ(cloud_update_device_profile(*f.state, {id}).error().rfind("更新设备配置失败: ", 0), 0u);
}

// An id is one path segment whatever it holds: ordinary ids go out byte for byte, and none can
// reach another route of the cloud.
TEST(CloudProfile, DeviceIdStaysOnePathSegment) {
  // Unreserved characters and ':' '@' and the sub-delimiters pass unchanged. '/', '?', '#', '%',
  // space and non-ASCII bytes are percent-encoded in upper-case hex. "." and ".." are encoded
  // whole as %2E, so no dot segment climbs the path. Example: "50% off" gives "50%25%20off".
  const std::pair<std::string, std::string> cases[] = {
      {"dev-1_A.b~", "dev-1_A.b~"},
      {"a:b@c!$&'()*+,;=", "a:b@c!$&'()*+,;="},
      {"../credits/redeem", "..%2Fcredits%2Fredeem"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"x?y#z", "x%3Fy%23z"},
      {"50% off", "50%25%20off"},
      {"caf\xC3\xA9", "caf%C3%A9"},
  };
  for (const auto& [id, sent] : cases) {
    // A fresh fixture per case keeps the request log to that case, so find_if meets its PATCH.
    CloudFixture f;
    f.cloud.add_device("ann@example.com", {{"id", id}, {"device_mac", "aa:bb:cc:dd:ee:ff"}});
    f.sign_in_as("ann@example.com");
    auto updated = cloud_update_device_profile(*f.state, {id, std::string("Desk")});
    ASSERT_TRUE(updated) << id << ": " << updated.error();
    // The answer carries the raw id, not the encoded one.
    EXPECT_EQ((*updated)["id"], id);
    auto requests = f.cloud.requests();
    auto patch = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "PATCH"; });
    ASSERT_NE(patch, requests.end());
    EXPECT_EQ(patch->target, "/api/v1/devices/" + sent);
  }
}

// Binding the clock on a pseudo-terminal to the fake cloud.
class CloudBind : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  test::SimClock sim;
  test::SimParley parley{sim};
  CloudFixture f;
  const std::string mac = "a4:cf:12:00:be:ef";

  // The clock reports a non-intercom edition by default. Its avatar is padded so the bind body
  // shows trimming. The account starts at 10 credits.
  void SetUp() override {
    f.state->link = test::loopback_link_state(scratch.path());
    sim.set_info(Json{{"fw_variant", "task-lamp"}, {"fw_version", "2.4.1"}});
    GlintState clock;
    clock.connected = true;
    clock.via = "usb";
    clock.usb_port = sim.pty_path();
    clock.device_mac = mac;
    clock.fw_variant = "task-lamp";
    clock.fw_version = "2.4.1";
    clock.avatar_id = " duck ";
    f.state->glint_state.set(clock);
    f.cloud.add_account("ann@example.com", "pw", "Ann", 10);
  }
  // Only the hub's GlintState gets `version`; the simulated clock itself always answers 1.0.6. So
  // the bind's version gate in ChecksComeInOrderBeforeAnythingIsSent reacts to the state, not to
  // the clock.
  void parley_clock(const std::string& version) {
    sim.set_info(Json{{"fw_variant", "parley-clock"}, {"fw_version", "1.0.6"}});
    f.state->glint_state.write([&](GlintState& s) {
      s.fw_variant = "parley-clock";
      s.fw_version = version;
    });
  }
  // Success returns the JSON dump and failure the error text, so each case compares one string,
  // and a leading '{' marks success.
  std::string bind(std::optional<std::string> nickname = std::nullopt, std::optional<std::string> avatar = std::nullopt,
                   std::optional<std::string> expected = std::nullopt) {
    auto answer = bind_connected_clock(*f.state, nickname, avatar, expected);
    return answer ? answer->dump() : answer.error();
  }
  // Gives the last bind-direct body, or a null Json when none was sent.
  Json bind_body() {
    auto sent = f.cloud.requests_to("POST", "/api/v1/devices/bind-direct");
    return sent.empty() ? Json() : Json::parse(sent.back().body);
  }
};

// Expected order: the clock must be on USB (the text follows the language setting), then the
// expected MAC must equal the clock's, then a parley clock needs exactly "1.0.4" or later with no
// padding or suffix, then an HTTPS base URL, and only then a sign-in.
TEST_F(CloudBind, ChecksComeInOrderBeforeAnythingIsSent) {
  f.state->settings.write([](DesktopSettings& s) { s.language = "zh-TW"; });
  f.state->glint_state.write([](GlintState& s) { s.via = "http"; });
  EXPECT_EQ(bind(), "請用 USB-C 資料線連接鬧鐘後再綁定。") << "the clock check comes before the sign-in check";
  f.state->glint_state.write([](GlintState& s) { s.via = "usb"; });
  f.state->settings.write([](DesktopSettings& s) { s.language = "en"; });
  EXPECT_EQ(bind(std::nullopt, std::nullopt, "a4:cf:12:00:be:e0"),
            "The connected clock changed. Check the device and try again.");
  EXPECT_EQ(bind(std::nullopt, std::nullopt, "not a mac"), "The connected clock changed. Check the device and try again.");
  for (const char* version : {"1.0.3", "1.0.4-beta", "1.0.4-rc.1", "", " 1.0.4", "1.0.6 "}) {
    parley_clock(version);
    EXPECT_EQ(bind(), "Connect your updated Parley clock over USB to enable cloud intercom.") << version;
  }
  parley_clock("1.0.4");
  f.set_base_url("http://" + f.cloud.base_url().substr(7));
  EXPECT_EQ(bind(), "Clock cloud intercom requires an HTTPS service URL.");
  f.set_base_url(f.cloud.base_url());
  EXPECT_EQ(bind(), "Clock cloud intercom requires an HTTPS service URL.") << "the fake is plain http";
  f.state->glint_state.write([](GlintState& s) { s.fw_variant = "task-lamp"; });
  // The dashed upper-case MAC matches the clock's, so this case gets past the MAC check to the
  // sign-in check.
  EXPECT_EQ(bind(std::nullopt, std::nullopt, "A4-CF-12-00-BE-EF"),
            "Please sign in to your Kalvory Cloud account before binding hardware");
  EXPECT_TRUE(f.cloud.requests().empty());
}

TEST_F(CloudBind, FirstBindOverPlainHttpForOtherEditions) {
  // sign_in_as sets only the token, so the stored balance starts at 0 until the bind stores one.
  f.sign_in_as("ann@example.com");
  std::string answer = bind();
  Json reply = Json::parse(answer);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["device"]["device_mac"], mac);
  EXPECT_EQ(reply["device_token"], "");
  // 10 credits plus the 2000 bonus gives the 2010 that is also written to the settings file.
  EXPECT_EQ(reply["bonus_awarded"], 2000);
  EXPECT_EQ(reply["credits_balance"], 2010);
  EXPECT_EQ(reply["message"], "Clock bound! First-bind bonus +2000 credits awarded.");
  Json body = bind_body();
  EXPECT_EQ(body["device_mac"], mac);
  EXPECT_EQ(body["sku"], "rz-40-smart-clock");
  EXPECT_EQ(body["fw_variant"], "task-lamp");
  EXPECT_EQ(body["fw_version"], "2.4.1");
  // The avatar comes from the clock's state, trimmed, when the caller gives none. "geek" is sent
  // as the role when no character is passed.
  EXPECT_EQ(body["avatar_id"], "duck");
  EXPECT_EQ(body["role_preset"], "geek");
  EXPECT_FALSE(body["nickname"].get<std::string>().empty());
  EXPECT_EQ(f.settings_file()["cloud_credits_balance"], 2010);
  EXPECT_EQ(f.count("glint://cloud-account"), 1u);

  // Again: no bonus; a "local" character sends no role.
  answer = bind(" Desk ", "deva");
  reply = Json::parse(answer);
  EXPECT_EQ(reply["message"], "Clock bound successfully!");
  EXPECT_EQ(bind_body()["nickname"], "Desk");
  EXPECT_FALSE(bind_body().contains("role_preset"));
}

TEST_F(CloudBind, ClockOfAnotherAccountIsRefused) {
  f.cloud.add_device("other@example.com", {{"device_mac", "A4-CF-12-00-BE-EF"}});
  f.sign_in_as("ann@example.com");
  EXPECT_EQ(bind(), "HTTP 409 [DEVICE_ALREADY_BOUND]: Device already bound to another account");
  // The refused bind stores no balance.
  EXPECT_EQ(f.settings().cloud_credits_balance, 0);
}

TEST_F(CloudBind, ReplyVariants) {
  f.sign_in_as("ann@example.com");
  struct Case {
    std::string reply;
    std::string expected;
    // nullopt means the reply had no balance, so the bind publishes no settings of its own.
    std::optional<std::int64_t> stored_balance;  // what the bind itself stores before the account read
  };
  // A numeric device_token becomes the string "12", and "balance" is read as the credits balance.
  // With no balance the reply shows 0, and a negative bonus passes through as sent.
  const Case cases[] = {
      {R"({"device_token":12,"balance":15})",
       R"({"ok":true,"device":null,"device_token":"12","bonus_awarded":0,"credits_balance":15,"message":"Clock bound successfully!"})",
       15},
      {R"({"bonus_awarded":-3})",
       R"({"ok":true,"device":null,"device_token":"","bonus_awarded":-3,"credits_balance":0,"message":"Clock bound successfully!"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    f.cloud.fault("POST", "/api/v1/devices/bind-direct", {200, "application/json", c.reply}, 1);
    auto settings_events = f.count("glint://settings");
    EXPECT_EQ(bind(), c.expected);
    auto events = f.events.payloads("glint://settings");
    // The account read afterwards always publishes the settings once; the bind only with a balance.
    ASSERT_EQ(events.size() - settings_events, c.stored_balance ? 2u : 1u);
    // The first new settings event is the bind's own store, before the account read's.
    if (c.stored_balance) EXPECT_EQ(events[settings_events]["cloud_credits_balance"], *c.stored_balance);
  }
  f.cloud.fault("POST", "/api/v1/devices/bind-direct", {200, "text/plain", "bound"}, 1);
  // A non-JSON 200 fails with the parse prefix. A closed port fails with the request prefix below.
  EXPECT_EQ(bind().rfind("Failed parsing bind response: ", 0), 0u);
  f.set_base_url(CloudFixture::closed_url());
  EXPECT_EQ(bind().rfind("Direct bind request failed: ", 0), 0u);
}

// A sign-out while a call of the account is at the cloud is the user's latest word: what the call
// reads or stores afterwards must not bring the account back.
TEST_F(CloudBind, SignOutDuringAnAccountCallStands) {
  f.cloud.add_voucher("GIFT-50", 50);
  std::string id = f.cloud.add_device("ann@example.com", {{"device_mac", "11:22:33:44:55:66"}});
  struct Case {
    const char* method;
    std::string path;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"POST", "/api/v1/credits/redeem", [&] { return bool(cloud_redeem_code(*f.state, "GIFT-50")); }},
      {"POST", "/api/v1/devices/bind-direct", [&] { return bind().front() == '{'; }},
      {"PATCH", "/api/v1/devices/" + id,
       [&] { return bool(cloud_update_device_profile(*f.state, {id, std::string("Desk")})); }},
  };
  // Per case: sign in, hold the request at the fake, run the call on another thread, wait until
  // the fake holds it, sign out, then release it. The call then succeeds at the cloud, yet the
  // settings, their file and the last events must stay signed out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    f.sign_in_as("ann@example.com");
    // The email is set so that expect_signed_out proves the sign-out cleared it.
    f.state->settings.write([](DesktopSettings& s) { s.cloud_user_email = "ann@example.com"; });
    f.cloud.hold(c.method, c.path);
    auto call = std::async(std::launch::async, c.call);
    // The future of std::async waits in its destructor, so without this release an early ASSERT
    // return would block on a held request.
    struct ReleaseFirst {  // a failed assertion must not leave the call held while it is awaited
      test::FakeCloud& cloud;
      ~ReleaseFirst() { cloud.release_all(); }
    } release_first{f.cloud};
    ASSERT_TRUE(f.cloud.wait_for_requests(c.method, c.path, 1, std::chrono::seconds(30)));
    ASSERT_TRUE(cloud_logout(*f.state));
    f.cloud.release_all();
    EXPECT_TRUE(call.get()) << "the cloud did its part";

    test::expect_signed_out(f.settings(), f.home, f.events);
  }
}

TEST_F(CloudBind, ParleyClockWithoutCredentialFails) {
  parley_clock("1.0.4");
  f.sign_in_as("ann@example.com");
  // The fake speaks plain http: the address rule is loosened, every other check stands.
  f.cloud.fault("POST", "/api/v1/devices/bind-direct",
                {200, "application/json", R"({"ok":true,"device":{"id":"d1"},"credits_balance":40})"}, 1);
  // The reply has no device_token, so the bind fails after the cloud answered. Neither the clock
  // nor the stored balance is touched, although the reply carried 40 credits.
  auto answer = bind_connected_clock_under(*f.state, std::nullopt, std::nullopt, std::nullopt, {false});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The cloud did not provide a clock credential");
  EXPECT_TRUE(parley.provisioned().empty()) << "nothing is written to the clock";
  EXPECT_EQ(f.settings().cloud_credits_balance, 0) << "nothing is stored";
}

// The whole way for a cloud-intercom clock: the cloud issues a credential, the clock receives it
// over USB with the cloud's address, and the answer no longer holds it.
TEST_F(CloudBind, ParleyClockBindHandsTheCredentialToTheClock) {
  parley_clock("1.0.4");
  parley.answer("CLOUD_CONFIG", test::ProvisioningAnswer::accept);
  f.sign_in_as("ann@example.com");
  auto answer = bind_connected_clock_under(*f.state, std::nullopt, std::nullopt, std::nullopt, {false});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["device_token"], "") << "the credential lives on the clock only";
  EXPECT_EQ(bind_body()["fw_variant"], "parley-clock");
  auto issued = f.cloud.issued_device_token(mac);
  ASSERT_TRUE(issued);
  auto provisioned = parley.provisioned();
  ASSERT_EQ(provisioned.size(), 1u);
  EXPECT_EQ(provisioned[0].kind, "CLOUD_CONFIG");
  // The MAC goes to the clock in upper-case colon form, and the token is the one the fake issued
  // for it.
  EXPECT_EQ(provisioned[0].payload, (Json{{"device_mac", "A4:CF:12:00:BE:EF"},
                                          {"cloud_base_url", f.cloud.base_url()},
                                          {"device_token", *issued}}));
  EXPECT_EQ(f.settings().cloud_credits_balance, 2010);

  // Refused by the clock: the bind fails with the clock's text and stores nothing more.
  parley.answer("CLOUD_CONFIG", test::ProvisioningAnswer::refuse);
  f.state->settings.write([](DesktopSettings& s) { s.cloud_credits_balance = 0; });
  auto refused = bind_connected_clock_under(*f.state, std::nullopt, std::nullopt, std::nullopt, {false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The clock rejected settings");
  EXPECT_EQ(f.settings().cloud_credits_balance, 0);
}

// The credential reaches a cloud-intercom clock over USB, exactly once, then the clock restarts.
TEST_F(CloudBind, CredentialHandedToTheClockOverUsb) {
  parley_clock("1.0.4");
  const std::string base = "https://cloud.example";
  struct Case {
    std::optional<test::ProvisioningAnswer> answer;
    Json info;
    std::string outcome;
  };
  const Case cases[] = {
      {test::ProvisioningAnswer::accept, Json{{"fw_variant", "parley-clock"}, {"fw_version", "1.0.6"}}, ""},
      {test::ProvisioningAnswer::refuse, Json{{"fw_variant", "parley-clock"}, {"fw_version", "1.0.6"}},
       "The clock rejected settings"},
      {std::nullopt, Json{{"fw_variant", "parley-clock"}, {"fw_version", "1.0.3"}},
       "Update the connected Parley clock firmware and retry"},
  };
  // Here the firmware version comes from the clock's own info, not the hub's state. 1.0.3 is
  // stopped before any write, so nothing is provisioned and no answer is needed.
  for (const auto& c : cases) {
    sim.set_info(c.info);
    // Records are cleared per case, so each one starts with no records left from the one before.
    sim.clear_records();
    if (c.answer) parley.answer("CLOUD_CONFIG", *c.answer);
    auto before = parley.provisioned().size();
    // The lower-case mac passed here still reaches the clock upper-cased, as the payload check
    // below shows.
    auto handed = hand_cloud_credential_to_clock(*f.state, sim.pty_path(), base, mac, "dt-secret");
    EXPECT_EQ(handed ? "" : handed.error(), c.outcome);
    auto provisioned = parley.provisioned();
    if (!c.answer) {
      EXPECT_EQ(provisioned.size(), before) << "nothing is written past the firmware gate";
      continue;
    }
    ASSERT_EQ(provisioned.size(), before + 1);
    EXPECT_EQ(provisioned.back().kind, "CLOUD_CONFIG");
    EXPECT_EQ(provisioned.back().payload,
              (Json{{"device_mac", "A4:CF:12:00:BE:EF"}, {"cloud_base_url", base}, {"device_token", "dt-secret"}}));
  }
}

}  // namespace
}  // namespace kh

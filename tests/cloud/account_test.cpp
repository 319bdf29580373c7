/*
 * Tests the readers that turn cloud JSON replies into device, user, credits and sign-in-method
 * records, and the JSON snapshot built from an account state. It also tests fetch_cloud_account
 * against the fake cloud that CloudFixture serves. Those fetch tests check the order of requests:
 * sign-in methods first with no authorization, then three authorized reads. They also check what
 * is saved to the settings and which events are published. Last, they check how a failing user
 * read, device list or credits summary each changes the outcome. Each test builds its own fixture,
 * so recorded requests, settings and events start empty.
 */
#include "cloud/account.h"

#include <gtest/gtest.h>

#include "cloud/session.h"
#include "cloud_fixture.h"

namespace kh {
namespace {

using Json = nlohmann::json;
using test::CloudFixture;
using test::ServedResponse;

// A reply that carries only "voice" gets defaults for every other field. The *_key fields still
// name a key for absent values, and voice_key names the key that actually supplied the voice.
TEST(CloudReplyReaders, DeviceAliasesDefaultsAndKeys) {
  CloudDevice bare = parse_cloud_device(Json::parse(R"({"voice":"alloy"})"));
  EXPECT_EQ(bare.tts_voice, "alloy");
  EXPECT_EQ(bare.voice_key, "voice");
  EXPECT_EQ(bare.language, "en");
  EXPECT_EQ(bare.lang_key, "language");
  EXPECT_EQ(bare.sku, "rz-40-smart-clock");
  EXPECT_EQ(bare.avatar_id, "deva");
  EXPECT_EQ(bare.system_prompt, "");
  EXPECT_EQ(bare.prompt_key, "system_prompt");

  // The first key present wins even when empty, and records where the value came from.
  CloudDevice chained = parse_cloud_device(
      Json::parse(R"({"mac":"AA:BB","name":"Desk","persona":"","prompt":"ignored","lang":"zh-CN","updated_at":"t"})"));
  // "mac", "name" and "updated_at" are read as alias spellings of device_mac, nickname and
  // last_seen_at.
  EXPECT_EQ(chained.device_mac, "AA:BB");
  EXPECT_EQ(chained.nickname, "Desk");
  EXPECT_EQ(chained.system_prompt, "");
  // prompt_key "persona" shows that "persona" is checked before "prompt". Its empty value is kept
  // rather than falling through to "ignored".
  EXPECT_EQ(chained.prompt_key, "persona");
  EXPECT_EQ(chained.language, "zh-CN");
  EXPECT_EQ(chained.lang_key, "lang");
  EXPECT_EQ(chained.last_seen_at, "t");

  // A boolean "online" decides over "status" either way, and a non-boolean "online" such as "yes"
  // is skipped. "status" matches "online" in any letter case. An unknown status or a reply that is
  // not an object gives false.
  const std::pair<std::string, bool> online[] = {
      {R"({"online":true,"status":"offline"})", true},
      {R"({"online":"yes","status":"ONLINE"})", true},
      {R"({"status":"Online"})", true},
      {R"({"online":false,"status":"online"})", false},
      {R"({"status":"away"})", false},
      {R"(42)", false},
  };
  // Each row's text is streamed so that a failing expectation names its input.
  for (const auto& [text, expected] : online) EXPECT_EQ(parse_cloud_device(Json::parse(text)).online, expected) << text;
}

TEST(CloudReplyReaders, DeviceListsUsersAndCredits) {
  // The number 7 still yields a record, so entries are counted whether or not they are objects.
  EXPECT_EQ(parse_cloud_devices(Json::parse(R"({"devices":[{"id":"a"},7]})")).size(), 2u);
  // "devices" that is not an array falls through to "data".
  EXPECT_EQ(parse_cloud_devices(Json::parse(R"({"devices":{},"data":[{"id":"a"}]})")).size(), 1u);
  EXPECT_EQ(parse_cloud_devices(Json::parse(R"([{"id":"a"}])")).size(), 1u);
  EXPECT_TRUE(parse_cloud_devices(Json::parse(R"({"devices":null})")).empty());

  // A nested "user" whose email and id are both empty yields no user.
  EXPECT_FALSE(parse_cloud_user(Json::parse(R"({"user":{"email":"","id":""}})")));
  // The numeric id 9 comes back as the text "9". "credits" holds text here, so credits_balance
  // comes from "balance".
  auto user = parse_cloud_user(Json::parse(R"({"id":9,"name":"N","credits":"12","balance":3})"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->id, "9");
  EXPECT_EQ(user->display_name, "N");
  EXPECT_EQ(user->credits_balance, 3) << "a balance given as text is no number";

  // The summary is unwrapped from "summary": "credits" feeds balance and "earned_total" feeds
  // total_earned. The absent total_spent stays empty, and the missing TTS text falls back to a
  // fixed description.
  Json wrapped = Json::parse(R"({"summary":{"credits":40,"earned_total":50,"asr_pricing":"cheap"},"other":1})");
  CloudCreditsSummary summary = parse_credits_summary(wrapped, 7);
  EXPECT_EQ(summary.balance, 40);
  EXPECT_EQ(summary.total_earned, 50);
  EXPECT_EQ(summary.total_spent, std::nullopt);
  EXPECT_EQ(summary.asr_rate_desc, "cheap");
  EXPECT_EQ(summary.tts_rate_desc, "Cloud Neural TTS: Metered per character with live balance");
  EXPECT_EQ(summary.raw, wrapped) << "raw is the whole reply";
  // The second argument is the balance used when the reply gives none: an empty object yields 7.
  CloudCreditsSummary empty = parse_credits_summary(Json::object(), 7);
  EXPECT_EQ(empty.balance, 7);
  // The literal is split after the last escape so that the following "2" is not taken into the hex
  // escape.
  EXPECT_EQ(empty.asr_rate_desc, "Cloud ASR: Pay-per-use credits (1\xE2\x80\x93" "2 credits per short clip)");
}

TEST(CloudReplyReaders, SignInMethods) {
  // Methods missing from "providers" default to true. demo_login is read from the top level, and
  // an absent demo email stays empty.
  auto p = read_auth_providers(Json::parse(R"({"providers":{"emailOtp":false},"demo_login":true})"));
  EXPECT_TRUE(p.email_password);
  EXPECT_FALSE(p.email_otp);
  EXPECT_TRUE(p.google_oauth);
  EXPECT_TRUE(p.demo_login);
  EXPECT_EQ(p.demo_email, std::nullopt);

  // google_oauth false is taken from the snake_case key, because the camelCase key holds text. A
  // demo email of only spaces counts as none.
  p = read_auth_providers(Json::parse(R"({"googleOAuth":"no","google_oauth":false,"demoEmail":"   "})"));
  EXPECT_FALSE(p.google_oauth) << "a key counts only with a boolean";
  EXPECT_EQ(p.demo_email, std::nullopt);
  // A "providers" array is skipped, so every method keeps its default true. The camelCase
  // "demoLogin" is read, and the demo email is trimmed.
  p = read_auth_providers(Json::parse(R"({"providers":[1],"demoLogin":true,"demo_email":" d@x "})"));
  EXPECT_TRUE(p.email_password && p.email_otp && p.google_oauth && p.demo_login);
  EXPECT_EQ(p.demo_email, "d@x");
}

TEST(CloudAccountJson, MembersInOrder) {
  CloudAccountState account = signed_out_account("https://c", {});
  // The whole dump is compared as text, so the order of the members is part of what is checked. A
  // signed-out state has a null user and credits, and an empty device list.
  EXPECT_EQ(cloud_account_json(account).dump(),
            R"({"logged_in":false,"cloud_base_url":"https://c","providers":{"email_password":true,"email_otp":true,)"
            R"("google_oauth":true,"demo_login":false,"demo_email":null},"user":null,"devices":[],"credits":null})");
}

TEST(CloudAccountFetchTest, SignedInSnapshotIsStoredAndPublished) {
  CloudFixture f;
  f.cloud.add_account("ann@example.com", "pw", "Ann", 120);
  f.cloud.add_device("ann@example.com", {{"device_mac", "aa:bb:cc:dd:ee:ff"}, {"nickname", "Desk"}});
  std::string token = f.sign_in_as("ann@example.com");
  // The summary disagrees with the user's own balance: the summary wins everywhere.
  f.cloud.fault("GET", "/api/v1/credits/summary", {200, "application/json", R"({"balance":95,"total_spent":25})"});

  // The base URL's trailing slash is dropped from the stored URL, and the padded token is trimmed
  // before it is sent.
  auto fetched = fetch_cloud_account(*f.state, f.cloud.base_url() + "/", "  " + token + " ");
  ASSERT_TRUE(fetched.ok()) << fetched.error;
  const auto& account = *fetched.account;
  EXPECT_TRUE(account.logged_in);
  EXPECT_EQ(account.cloud_base_url, f.cloud.base_url());
  ASSERT_TRUE(account.user);
  // The account was created with 120, yet the user record shows the summary's 95.
  EXPECT_EQ(account.user->credits_balance, 95);
  EXPECT_EQ(account.credits->balance, 95);
  ASSERT_EQ(account.devices.size(), 1u);
  EXPECT_EQ(account.devices[0].nickname, "Desk");
  EXPECT_EQ(f.settings().cloud_user_email, "ann@example.com");
  EXPECT_EQ(f.settings().cloud_user_name, "Ann");
  // The balance also reaches the settings file on disk, not only the in-memory settings.
  EXPECT_EQ(f.settings_file()["cloud_credits_balance"], 95);
  EXPECT_EQ(f.count("glint://settings"), 1u);
  ASSERT_EQ(f.count("glint://cloud-account"), 1u);
  EXPECT_EQ(f.events.payloads("glint://cloud-account")[0]["user"]["email"], "ann@example.com");
  // Sign-in methods first, then the three account reads, each with the trimmed bearer token.
  auto requests = f.cloud.requests();
  // The providers read, then the user, devices and credits reads. Only the first request goes out
  // without an authorization header.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/api/auth/providers");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].headers["authorization"], "Bearer " + token);
}

TEST(CloudAccountFetchTest, BlankTokenGivesSignedOutSnapshotStillSaved) {
  CloudFixture f;
  auto fetched = fetch_cloud_account(*f.state, f.cloud.base_url(), "   ");
  ASSERT_TRUE(fetched.ok());
  EXPECT_FALSE(fetched.account->logged_in);
  EXPECT_TRUE(fetched.account->providers.demo_login) << "fresh methods even when signed out";
  // With a blank token only the providers request is made. demo_login true here comes from the
  // fake cloud's reply, unlike the signed-out default of false.
  EXPECT_EQ(f.cloud.requests().size(), 1u);
  EXPECT_TRUE(f.home.read(".kalvory/desktop_config.json").size() > 0);
  EXPECT_EQ(f.count("glint://settings"), 1u);
  EXPECT_EQ(f.count("glint://cloud-account"), 1u);
}

TEST(CloudAccountFetchTest, UserReplyDecidesTheOutcome) {
  struct Case {
    ServedResponse me;
    std::string error;
    bool expired;
  };
  // Only a 401 counts as expired and gets the localized text. A 500 whose body says "401" shows
  // that the status, not the body, decides. A 200 that is not JSON is a parse error naming the
  // path.
  const Case cases[] = {
      {{401, "application/json", R"({"code":"UNAUTHORIZED"})"}, "云端登录凭证已过期 (401)，请重新登录", true},
      {{403, "application/json", R"({"message":"forbidden"})"}, "HTTP 403: forbidden", false},
      {{500, "text/plain", "upstream 401"}, "HTTP 500: upstream 401", false},
      {{200, "text/plain", "not json"}, "Failed parsing /api/auth/me: ", false},
  };
  for (const auto& c : cases) {
    CloudFixture f;
    f.cloud.add_account("ann@example.com", "pw", "Ann", 10);
    f.sign_in_as("ann@example.com");
    // A balance of 10 is set first, so that its clearing on expiry can be seen.
    f.state->settings.write([](DesktopSettings& s) { s.cloud_credits_balance = 10; });
    f.cloud.fault("GET", "/api/auth/me", c.me);
    auto fetched = fetch_cloud_account(*f.state, f.cloud.base_url(), f.settings().cloud_api_token);
    ASSERT_FALSE(fetched.ok());
    // Only a prefix is compared, because the parse error goes on with the parser's own detail.
    EXPECT_EQ(fetched.error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(fetched.expired, c.expired) << c.error;
    EXPECT_EQ(f.count("glint://cloud-account"), 0u);
    // Expiry clears the token and the balance and publishes the settings once. Other failures
    // leave the settings as they were and publish nothing.
    if (c.expired) {
      EXPECT_EQ(f.settings().cloud_api_token, "");
      EXPECT_EQ(f.settings().cloud_credits_balance, 0);
      EXPECT_EQ(f.count("glint://settings"), 1u);
    } else {
      EXPECT_NE(f.settings().cloud_api_token, "");
      EXPECT_EQ(f.settings().cloud_credits_balance, 10);
      EXPECT_EQ(f.count("glint://settings"), 0u);
    }
  }
}

// A 500 from the device list and a non-JSON credits reply still let the fetch succeed, with an
// empty device list and a credits record built from the user's balance.
TEST(CloudAccountFetchTest, DevicesAndCreditsDegradeQuietly) {
  CloudFixture f;
  f.cloud.add_account("ann@example.com", "pw", "Ann", 33);
  f.cloud.add_device("ann@example.com", {{"device_mac", "aa:bb:cc:dd:ee:ff"}});
  f.sign_in_as("ann@example.com");
  f.cloud.fault("GET", "/api/v1/devices", {500, "text/plain", "boom"});
  f.cloud.fault("GET", "/api/v1/credits/summary", {200, "text/plain", "not json"});
  auto fetched = fetch_cloud_account(*f.state, f.cloud.base_url(), f.settings().cloud_api_token);
  ASSERT_TRUE(fetched.ok()) << fetched.error;
  EXPECT_TRUE(fetched.account->devices.empty());
  EXPECT_EQ(fetched.account->credits->balance, 33) << "the user's balance stands in";
  EXPECT_EQ(fetched.account->credits->raw, Json::object());
  EXPECT_EQ(fetched.account->credits->total_earned, std::nullopt);
}

TEST(CloudAccountFetchTest, UnreachableCloudIsATransportError) {
  CloudFixture f;
  auto fetched = fetch_cloud_account(*f.state, CloudFixture::closed_url(), "token");
  ASSERT_FALSE(fetched.ok());
  // The error must begin with the transport prefix, and a transport failure never counts as
  // expired.
  EXPECT_EQ(fetched.error.rfind("Failed fetching account info: ", 0), 0u) << fetched.error;
  EXPECT_FALSE(fetched.expired);
}

// With alias spellings on, voice_key "voice" and prompt_key "persona" show which keys the device
// reader took its values from.
TEST(CloudAccountFetchTest, AliasSpellingsOfTheCloudAreRead) {
  CloudFixture f;
  f.cloud.use_alias_spellings(true);
  f.cloud.add_device("ann@example.com", {{"device_mac", "aa:bb:cc:dd:ee:ff"},
                                         {"tts_voice", "alloy"},
                                         {"system_prompt", "Be brief"},
                                         {"online", true}});
  f.sign_in_as("ann@example.com");
  auto fetched = fetch_cloud_account(*f.state, f.cloud.base_url(), f.settings().cloud_api_token);
  ASSERT_TRUE(fetched.ok());
  ASSERT_EQ(fetched.account->devices.size(), 1u);
  const auto& d = fetched.account->devices[0];
  EXPECT_EQ(d.device_mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(d.tts_voice, "alloy");
  EXPECT_EQ(d.voice_key, "voice");
  EXPECT_EQ(d.system_prompt, "Be brief");
  EXPECT_EQ(d.prompt_key, "persona");
  EXPECT_TRUE(d.online);
}

}  // namespace
}  // namespace kh

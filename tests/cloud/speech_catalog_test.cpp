/*
 * Checks how the speech catalogue is built: fetch_cloud_providers against a fake or unreachable
 * cloud, read_cloud_provider_catalog on hand-written JSON, and the hub bridge that writes the
 * result. Cloud lists are merged with a built-in catalogue of four TTS providers, four ASR
 * providers and nine voices. The same built-in catalogue stands in whole when the fetch fails. The
 * ids helpers flatten provider or voice lists so that a whole ordering is compared in one
 * assertion.
 */
#include <gtest/gtest.h>

#include "cloud_services/speech_catalog.h"
#include "cloud_fixture.h"
#include "support/hub_fixture.h"

namespace kh {
namespace {

using Json = nlohmann::json;

std::vector<std::string> ids(const std::vector<CloudSpeechProvider>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}
std::vector<std::string> ids(const std::vector<CloudVoice>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.id);
  return out;
}

TEST(SpeechCatalog, BuiltInCatalogueStandsInWhenTheCloudFails) {
  test::CloudFixture f;
  // An unreachable base URL gives the built-in catalogue, from_cloud false, the websocket RTC
  // default and an error with a fixed prefix.
  f.set_base_url(test::CloudFixture::closed_url());
  auto offline = fetch_cloud_providers(*f.state);
  EXPECT_FALSE(offline.from_cloud);
  EXPECT_EQ(offline.active_rtc_provider, "websocket");
  EXPECT_EQ(ids(offline.tts_providers), (std::vector<std::string>{"auto", "azure", "deepgram", "openai"}));
  EXPECT_EQ(ids(offline.asr_providers), (std::vector<std::string>{"auto", "whisper", "deepgram", "openai"}));
  ASSERT_EQ(offline.voices.size(), 9u);
  EXPECT_EQ(offline.voices[0].label, "HsiaoChen \u00B7 Natural (zh-TW)");
  // rfind(prefix, 0) == 0 is a starts-with check; value_or("") makes a missing error fail the
  // check instead of throwing.
  EXPECT_EQ(offline.error.value_or("").rfind("Cloud providers unavailable: ", 0), 0u);

  f.set_base_url(f.cloud.base_url());
  test::ServedResponse broken;
  broken.status = 500;
  broken.body = R"({"message":"down"})";
  // A 500 whose JSON body carries a message becomes "HTTP 500: <message>".
  f.cloud.fault("GET", "/api/v1/cloud/providers", broken, 1);
  EXPECT_EQ(fetch_cloud_providers(*f.state).error, "HTTP 500: down");
  test::ServedResponse not_json;
  // A 200 reply that is not JSON still falls back to the built-ins and reports a parse error.
  not_json.body = "<html>";
  f.cloud.fault("GET", "/api/v1/cloud/providers", not_json, 1);
  auto unreadable = fetch_cloud_providers(*f.state);
  EXPECT_FALSE(unreadable.from_cloud);
  EXPECT_EQ(unreadable.error.value_or("").rfind("JSON parse error: ", 0), 0u);
  // No sign-in goes with the catalogue request.
  for (const auto& r : f.cloud.requests_to("GET", "/api/v1/cloud/providers")) EXPECT_EQ(r.headers.count("authorization"), 0u);
}

TEST(SpeechCatalog, FakeCloudLayoutsMergeWithTheBuiltIns) {
  test::CloudFixture f;
  auto c = fetch_cloud_providers(*f.state);
  EXPECT_TRUE(c.from_cloud);
  EXPECT_EQ(c.error, std::nullopt);
  // The cloud's RTC provider replaces the websocket default.
  EXPECT_EQ(c.active_rtc_provider, "edge-do-websocket");
  // The disabled MiniMax is left out; the built-in auto goes first.
  EXPECT_EQ(ids(c.tts_providers), (std::vector<std::string>{"auto", "azure", "fishaudio"}));
  EXPECT_EQ(c.tts_providers[2].kind, "tts");
  EXPECT_EQ(ids(c.asr_providers), (std::vector<std::string>{"auto", "whisper", "deepgram"}));
  EXPECT_EQ(c.asr_providers[1].name, "whisper");
  EXPECT_EQ(c.asr_providers[2].name, "Deepgram Nova");
  auto v = ids(c.voices);
  // 12 = the three cloud voices listed first plus the nine built-ins, led by
  // zh-TW-HsiaoChenNeural.
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ((std::vector<std::string>(v.begin(), v.begin() + 4)),
            (std::vector<std::string>{"cloud-aria-en", "cloud-meiling-tw", "fish-bright-en", "zh-TW-HsiaoChenNeural"}));
  EXPECT_EQ(c.voices[1].locale, "zh-TW");
  // A cloud voice with no provider of its own gets auto, while fish-bright-en carries fishaudio.
  EXPECT_EQ(c.voices[1].provider_id, "auto");
  EXPECT_EQ(c.voices[2].provider_id, "fishaudio");
  EXPECT_EQ(c.voices[2].locale, "en-US");
}

TEST(SpeechCatalog, ReaderEdgeCases) {
  // {} reads as the built-in catalogue from the cloud.
  auto empty = read_cloud_provider_catalog(Json::object());
  EXPECT_TRUE(empty.from_cloud);
  // An empty object still counts as from_cloud and yields all nine built-in voices.
  EXPECT_EQ(empty.voices.size(), 9u);

  // Only a disabled entry: the list falls back; "available" counts only without "enabled".
  auto disabled = read_cloud_provider_catalog(Json::parse(R"({"tts_providers":[{"id":"x","enabled":false},
      {"id":"y","enabled":false,"available":true},{"id":"z","available":false}]})"));
  // x and y are disabled (enabled:false outweighs available:true) and z is unavailable, so nothing
  // survives and the four built-ins are used.
  EXPECT_EQ(ids(disabled.tts_providers), (std::vector<std::string>{"auto", "azure", "deepgram", "openai"}));

  // Plain strings under the short "asr" key are trimmed and become asr entries with an empty
  // badge; "Auto" and "auto" stay apart because ids compare case-sensitively.
  auto one = read_cloud_provider_catalog(Json::parse(R"({"asr":[" whisper-x "],"tts":[{"id":"Auto"},{"id":"auto","name":"Cloud Auto"}]})"));
  ASSERT_EQ(one.asr_providers.size(), 2u);
  EXPECT_EQ(one.asr_providers[1].id, "whisper-x");
  EXPECT_EQ(one.asr_providers[1].kind, "asr");
  EXPECT_EQ(one.asr_providers[1].badge, "");
  EXPECT_EQ(ids(one.tts_providers), (std::vector<std::string>{"Auto", "auto"}));
  EXPECT_EQ(one.tts_providers[1].name, "Cloud Auto");

  // First occurrence wins; a cloud voice with a built-in id replaces it; locale keys in byte order.
  auto voices = read_cloud_provider_catalog(Json::parse(R"({
      "voices":[{"id":"v1","label":"First"},{"id":"en-US-GuyNeural","label":"Cloud Guy"}],
      "voices_by_locale":{"zh-TW":[{"id":"b"}],"en-GB":[{"id":"a"},{"id":"v1","label":"Second"}]},
      "tts":[{"id":"prov","provider_id":"ignored","voices":[{"id":"n1"}]}]})"));
  // Order traced: the voices array (v1, en-US-GuyNeural), then voices_by_locale with en-GB before
  // zh-TW (a, the second v1 dropped, then b), then voices nested under a TTS provider (n1), then
  // the built-ins.
  auto v = ids(voices.voices);
  EXPECT_EQ((std::vector<std::string>(v.begin(), v.begin() + 5)),
            (std::vector<std::string>{"v1", "en-US-GuyNeural", "a", "b", "n1"}));
  EXPECT_EQ(voices.voices[0].label, "First");
  EXPECT_EQ(voices.voices[1].label, "Cloud Guy");
  // A voice without a label is labelled "<id> (<locale>)".
  EXPECT_EQ(voices.voices[2].label, "a (en-GB)");
  EXPECT_EQ(voices.voices[2].provider_id, "auto");
  // A nested voice takes its provider's id, not its provider_id field, and defaults to en-US.
  EXPECT_EQ(voices.voices[4].provider_id, "prov");
  EXPECT_EQ(voices.voices[4].locale, "en-US");
  // Five cloud voices plus eight built-ins, because the built-in en-US-GuyNeural was replaced by
  // the cloud entry.
  EXPECT_EQ(voices.voices.size(), 5u + 8u);

  // An explicit empty string is kept rather than replaced by the default.
  EXPECT_EQ(read_cloud_provider_catalog(Json::parse(R"({"active_rtc_provider":""})")).active_rtc_provider, "");
  EXPECT_EQ(read_cloud_provider_catalog(Json::parse(R"({"realtime":{"provider":"agora"}})")).active_rtc_provider, "agora");
}

TEST(SpeechCatalog, ThroughTheBridge) {
  test::FakeCloud cloud;
  test::HubFixture hub({}, Json{{"cloud_base_url", cloud.base_url()}}.dump());
  auto answer = hub.call("fetch_cloud_providers");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  auto keys = std::vector<std::string>();
  // ordered_json keeps the written key order, so this pins the field order of the bridge reply,
  // including ok and error.
  auto written = nlohmann::ordered_json::parse(answer->body);
  for (auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "from_cloud", "active_rtc_provider", "tts_providers", "asr_providers",
                                            "voices", "error"}));
  EXPECT_EQ(Json::parse(answer->body)["voices"][0]["id"], "cloud-aria-en");
}

}  // namespace
}  // namespace kh

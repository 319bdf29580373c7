/*
 * Exercises the cloud studio proxy. Table tests cover the pure helpers: the path guard, the base64
 * payload decoder and the credit, provider and content-type header readers. The StudioProxy
 * fixture signs an account with 300 credits into a fake cloud. Each request then goes through
 * cloud_studio_request, and the tests check what reached the cloud, the JSON handed back, the
 * credit balance stored in settings and the conversion of returned audio. Faults are armed on the
 * fake cloud before the call they should hit.
 */
#include <gtest/gtest.h>

#include "audio/toolkit.h"
#include "cloud_services/base64_payload.h"
#include "cloud_services/studio_proxy.h"
#include "cloud_fixture.h"
#include "link/base64.h"
#include "support/audio_tools.h"
#include "support/http_server.h"

namespace kh {
namespace {

using Json = nlohmann::json;

// Every refused path must give the same error with the path appended verbatim.
TEST(StudioPathGuard, Table) {
  struct Case {
    std::string path;
    bool passes;
  };
  // Only paths under the exact, case-sensitive "/api/v1/cloud/" prefix pass; traversal, "://",
  // '@', control and non-ASCII control bytes, backslashes, and encoded dots or separators in
  // single, double or overlong form are refused, while a lone %25 or an ordinary %20 passes.
  const Case cases[] = {
      {"/api/v1/cloud/", true},
      {"/api/v1/cloud/voices", true},
      {"/api/v1/cloud/voices?lang=en-US", true},
      {"/api/v1/cloud/voices/cloned/my voice", true},
      {"/api/v1/cloud", false},
      {"/API/v1/cloud/voices", false},
      {"/api/v1/cloudx/voices", false},
      {"/api/v1/cloud/../auth/me", false},
      {"/api/v1/cloud/x?u=http://evil", false},
      {"/api/v1/cloud/user@host", false},
      {"/api/v1/cloud/a\tb", false},
      {"/api/v1/cloud/a\x7f", false},
      {"/api/v1/cloud/a\xc2\x85", false},
      {"/api/v1/cloud/a\\b", false},
      {"/api/v1/cloud/%2E%2e/auth", false},
      {"/api/v1/cloud/voices%2Fx", false},
      {"/api/v1/cloud/voices%5cx", false},
      // Decoded twice, or read by a lenient UTF-8 decoder, these become dots and separators too.
      {"/api/v1/cloud/%252e%252e/auth", false},
      {"/api/v1/cloud/%252E%252E/auth", false},
      {"/api/v1/cloud/voices%252Fx", false},
      {"/api/v1/cloud/voices%255Cx", false},
      {"/api/v1/cloud/%c0%ae%c0%ae/auth", false},
      {"/api/v1/cloud/%C0%AE%C0%AE/auth", false},
      {"/api/v1/cloud/voices%c0%afx", false},
      {"/api/v1/cloud/%e0%80%ae%E0%80%AE/auth", false},
      {"/api/v1/cloud/%25/voices", true},
      {"/api/v1/cloud/voices?q=%20a", true},
  };
  for (const auto& c : cases) {
    auto checked = check_studio_path(c.path);
    EXPECT_EQ(checked.ok(), c.passes) << c.path;
    if (!c.passes) EXPECT_EQ(checked.error(), "Unsupported cloud studio API path: " + c.path);
  }
}

TEST(StudioBase64Payload, Table) {
  // The bytes include non-letters, so the round trip goes through real base64 encoding.
  const std::string bytes = "RIFF\x01\x02 wave";
  const std::string b64 = base64_encode(bytes);
  struct Case {
    std::string text;
    std::string outcome;  // the bytes, or the error text's beginning
    bool ok;
  };
  // A data: prefix is stripped and whitespace, including the ideographic space U+3000 and breaks
  // inside the text, is ignored; padding is required, and the error names the bad byte and its
  // offset, for example '*' as byte 42 at offset 2.
  const Case cases[] = {
      {b64, bytes, true},
      {"data:audio/wav;base64," + b64.substr(0, 5) + "\r\n " + b64.substr(5), bytes, true},
      {"  " + b64 + "\u3000", bytes, true},
      {"", "Empty base64 payload", false},
      {" \n\t ", "Empty base64 payload", false},
      {"data:audio/wav;base64,", "Empty base64 payload", false},
      {"QUJD", "ABC", true},
      {"QUI=", "AB", true},
      {"QUJ=", "Invalid base64 payload: invalid last symbol 74 at offset 2", false},  // stray bits
      {"QUI", "Invalid base64 payload: invalid length 3", false},                     // padding required
      {"QU*=", "Invalid base64 payload: invalid byte 42 at offset 2", false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64_payload(c.text);
    ASSERT_EQ(decoded.ok(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(*decoded, c.outcome);
    else EXPECT_EQ(decoded.error().rfind(c.outcome, 0), 0u) << decoded.error();
  }
}

TEST(StudioCreditHeaders, Table) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::int64_t> value;
  };
  // Values are trimmed and may carry one sign; INT64_MAX parses but one more does not, and
  // decimals, bare or doubled signs, trailing text and non-ASCII all give nullopt.
  const Case cases[] = {
      {"42", 42},
      {" +42\t", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"4.5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-3", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"\xc3\xa9" "1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(credit_header_value(c.raw), c.value) << c.raw.value_or("<absent>");
  // Provider headers are trimmed, and blank ones count as absent.
  EXPECT_EQ(provider_header_value(std::string("  ")), std::nullopt);
  EXPECT_EQ(provider_header_value(std::string(" fish ")), "fish");
  EXPECT_EQ(content_type_value(std::nullopt), "application/json");
  // Content types are lower-cased; an absent one, or one with non-ASCII bytes, becomes
  // application/json.
  EXPECT_EQ(content_type_value(std::string("Audio/MPEG")), "audio/mpeg");
  EXPECT_EQ(content_type_value(std::string("audio/\xc3\xa9")), "application/json");
}

class StudioProxy : public ::testing::Test {
 protected:
  // Signing in stores a token and gives a 300-credit balance that later tests count down from.
  void SetUp() override {
    f.cloud.add_account("user@kalvory.test", "password123", "User", 300);
    token = f.sign_in_as("user@kalvory.test");
  }
  Result<nlohmann::ordered_json> call(const Json& req) {
    // The request goes through the same JSON reader as a bridge call, so field names and defaults
    // match real input.
    auto parsed = json_record::from_json<CloudStudioRequest>(req);
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return cloud_studio_request(*f.state, *parsed);
  }
  void reply_with(const std::string& method, const std::string& path, test::ServedResponse response) {
    // The fault is armed on the fake cloud for the next matching request.
    f.cloud.fault(method, path, std::move(response), 1);
  }

  test::CloudFixture f;
  std::string token;
};

TEST_F(StudioProxy, EmptyRequestListsVoicesWithTheStoredTokenAndStoresTheBalance) {
  // An empty request defaults to GET /api/v1/cloud/voices, with the stored token and no body.
  auto listed = call(Json::object());
  ASSERT_TRUE(listed.ok()) << listed.error();
  auto requests = f.cloud.requests_to("GET", "/api/v1/cloud/voices");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + token);
  EXPECT_EQ(requests[0].body, "");
  // The balance came only as a header: it is added to the answer and stored.
  EXPECT_EQ((*listed)["credits_remaining"], 300);
  EXPECT_EQ((*listed)["voices"].size(), 3u);
  EXPECT_EQ(f.settings().cloud_credits_balance, 300);
  EXPECT_EQ(f.settings_file()["cloud_credits_balance"], 300);
  EXPECT_EQ(f.count("glint://settings"), 1u);
}

TEST_F(StudioProxy, SoundEffectComesBackAsAClockClip) {
  // The method and path are trimmed, and the method is matched without regard to case.
  auto sfx = call(Json{{"method", " post "},
                       {"path", " /api/v1/cloud/sfx/generate "},
                       {"json_body", {{"prompt", "Crystal chime ping"}, {"duration_sec", 1.2}}}});
  ASSERT_TRUE(sfx.ok()) << sfx.error();
  auto sent = f.cloud.requests_to("POST", "/api/v1/cloud/sfx/generate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body)["prompt"], "Crystal chime ping");
  EXPECT_EQ(sent[0].headers["content-type"], "application/json");

  const auto& a = *sfx;
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["provider_used"], "elevenlabs-sfx");
  EXPECT_EQ(a["credits_charged"], 15);
  // 300 credits minus the 15 charged leaves 285, which is also written to settings.
  EXPECT_EQ(a["credits_remaining"], 285);
  EXPECT_EQ(f.settings().cloud_credits_balance, 285);
  // The WAV is the clock's format, 1.2 s of it, and the clip decodes to the same sample count.
  auto wav = parse_wav(*base64_decode(a["wav_b64"].get<std::string>()));
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_EQ(wav->sample_rate, 16000u);
  // 1.2 s at 16000 Hz is 19200 samples, allowed to differ by 16.
  EXPECT_NEAR(static_cast<double>(wav->samples.size()), 19200.0, 16.0);
  std::string clip = *base64_decode(a["adpcm_b64"].get<std::string>());
  EXPECT_EQ(a["adpcm_bytes"], clip.size());
  auto decoded = decode_ima_adpcm(clip);
  ASSERT_TRUE(decoded.ok());
  EXPECT_NEAR(static_cast<double>(decoded->size()), static_cast<double>(wav->samples.size()), 2.0);
  // At 16 kHz one millisecond is 16 samples, so 19200 samples give 1200 ms.
  EXPECT_EQ(a["duration_ms"], std::llround(wav->samples.size() / 16.0));
}

TEST_F(StudioProxy, LongAudioIsCutAndOctetStreamCountsAsAudio) {
  auto ten_seconds = test::sox_tone_wav(10.0, 16000, 440.0);
  ASSERT_FALSE(ten_seconds.empty());
  test::ServedResponse long_reply;
  long_reply.content_type = "application/octet-stream";
  long_reply.body = ten_seconds;
  // "4.5" is not a whole number, so credits_charged is null; with no balance header or member
  // nothing is stored and no settings count follows.
  long_reply.headers = {{"x-credits-charged", "4.5"}};
  reply_with("POST", "/api/v1/cloud/sfx/generate", long_reply);
  auto cut = call(Json{{"method", "POST"}, {"path", "/api/v1/cloud/sfx/generate"}});
  ASSERT_TRUE(cut.ok()) << cut.error();
  // The 10 s tone comes back cut to 65528 samples, and 65528 / 16 = 4095.5 rounds to 4096 ms.
  EXPECT_EQ(parse_wav(*base64_decode((*cut)["wav_b64"].get<std::string>()))->samples.size(), 65528u);
  EXPECT_EQ((*cut)["duration_ms"], 4096);
  // With no provider header the answer carries a fixed default provider name.
  EXPECT_EQ((*cut)["provider_used"], "kalvory-cloud");
  EXPECT_TRUE((*cut)["credits_charged"].is_null());
  EXPECT_TRUE((*cut)["credits_remaining"].is_null());
  EXPECT_EQ(f.count("glint://settings"), 0u);
  // POST without a body sends the empty object.
  EXPECT_EQ(f.cloud.requests_to("POST", "/api/v1/cloud/sfx/generate")[0].body, "{}");

  // An audio content type with an empty body is an error, not an empty clip.
  test::ServedResponse empty_audio;
  empty_audio.content_type = "audio/mpeg";
  reply_with("GET", "/api/v1/cloud/voices", empty_audio);
  EXPECT_EQ(call(Json::object()).error(), "Cloud studio returned empty audio payload");
}

TEST_F(StudioProxy, CloneRefusedAsJsonThenTakenAsMultipartThenDeleted) {
  std::string wav = build_wav(16000, test::sine_samples(220, 16000, 0.5));
  auto refused = call(Json{{"method", "POST"},
                           {"path", "/api/v1/cloud/voices/clone"},
                           {"json_body", {{"name", "Mine"}, {"audio_b64", base64_encode(wav)}}}});
  ASSERT_FALSE(refused.ok());
  // Sent as JSON, the clone is refused by the cloud, and the error reads "HTTP <status> [<code>]:
  // <message>".
  EXPECT_EQ(refused.error(),
            "HTTP 415 [UNSUPPORTED_MEDIA_TYPE]: Unsupported content type: send multipart/form-data with a file part");

  std::string b64 = base64_encode(wav);
  // The file payload keeps its data: prefix and has a newline and a space inside the base64, which
  // the decoder ignores.
  std::string wrapped = "data:audio/wav;base64," + b64.substr(0, 40) + "\n" + b64.substr(40, 40) + " " + b64.substr(80);
  auto cloned = call(Json{{"method", "POST"},
                          {"path", "/api/v1/cloud/voices/clone"},
                          {"json_body", {{"ignored", true}}},
                          {"multipart_file_b64", wrapped},
                          {"multipart_fields", {{"name", "Mine"}, {"language", "en-US"}, {"   ", "dropped"}, {" pad ", "kept"}}}});
  ASSERT_TRUE(cloned.ok()) << cloned.error();
  EXPECT_EQ((*cloned)["voice"]["id"].get<std::string>().rfind("vc_", 0), 0u);
  // The clone costs 30 credits here, so the balance goes from 300 to 270.
  EXPECT_EQ((*cloned)["credits_remaining"], 270);
  EXPECT_EQ(f.settings().cloud_credits_balance, 270);

  auto sent = f.cloud.requests_to("POST", "/api/v1/cloud/voices/clone").back();
  auto parts = test::parse_multipart_fields(sent.headers["content-type"], sent.body);
  // One file part plus the three kept fields.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "file");
  // The file part takes a fixed name, file name and WAV type when no mime is given.
  EXPECT_EQ(parts[0].file_name, "sample.wav");
  EXPECT_EQ(parts[0].content_type, "audio/wav");
  EXPECT_EQ(parts[0].data, wav);
  std::map<std::string, std::string> fields;
  for (std::size_t i = 1; i < parts.size(); ++i) fields[parts[i].name] = parts[i].data;
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{" pad ", "kept"}, {"language", "en-US"}, {"name", "Mine"}}));

  std::string id = (*cloned)["voice"]["id"];
  // A lower-case delete is accepted, and any json_body is dropped, so DELETE sends an empty body.
  auto deleted = call(Json{{"method", "delete"}, {"path", "/api/v1/cloud/voices/cloned/" + id}, {"json_body", {{"x", 1}}}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(f.cloud.requests_to("DELETE", "/api/v1/cloud/voices/cloned/" + id)[0].body, "");
  auto again = call(Json{{"method", "DELETE"}, {"path", "/api/v1/cloud/voices/cloned/" + id}});
  EXPECT_EQ(again.error(), "HTTP 404 [VOICE_NOT_FOUND]: No such cloned voice");
}

// The path goes out as given, with only the bytes no request line may hold encoded.
TEST_F(StudioProxy, PathIsSentAsGivenWithUnsafeBytesEncoded) {
  // Spaces, non-ASCII bytes and characters no request target may hold are percent-encoded;
  // existing %XX escapes, '+' and the sub-delimiters go out unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/cloud/voices/cloned/my voice", "/api/v1/cloud/voices/cloned/my%20voice"},
      {"/api/v1/cloud/voices?q=caf\xC3\xA9 x", "/api/v1/cloud/voices?q=caf%C3%A9%20x"},
      {"/api/v1/cloud/voices?q=a%20b&n=1+2", "/api/v1/cloud/voices?q=a%20b&n=1+2"},
      {"/api/v1/cloud/v/{a}|\"<b>\"^`[c]#d", "/api/v1/cloud/v/%7Ba%7D%7C%22%3Cb%3E%22%5E%60%5Bc%5D%23d"},
      {"/api/v1/cloud/v/a:b;c=d,e!$'()*~", "/api/v1/cloud/v/a:b;c=d,e!$'()*~"},
  };
  for (const auto& [path, target] : cases) {
    f.cloud.clear_requests();
    (void)call(Json{{"method", "GET"}, {"path", path}});
    auto sent = f.cloud.requests();
    ASSERT_EQ(sent.size(), 1u) << path;
    EXPECT_EQ(sent[0].target, target);
  }
}

TEST_F(StudioProxy, RefusedBeforeAnythingIsSent) {
  struct Case {
    Json req;
    std::string error;
  };
  // Case three shows the path is checked before the method; case one shows PUT alone is refused;
  // the multipart cases fail in decoding or mime checks before any request.
  const Case cases[] = {
      {Json{{"method", "PUT"}, {"path", "/api/v1/cloud/voices"}}, "Unsupported HTTP method: PUT"},
      {Json{{"method", " "}}, "Unsupported HTTP method: "},
      {Json{{"method", "PUT"}, {"path", "/api/v1/auth/me"}}, "Unsupported cloud studio API path: /api/v1/auth/me"},
      {Json{{"method", "POST"}, {"multipart_file_b64", "data:audio/wav;base64,"}}, "Empty base64 payload"},
      {Json{{"method", "POST"}, {"multipart_file_b64", "QUJ="}},
       "Invalid base64 payload: invalid last symbol 74 at offset 2"},
      {Json{{"method", "POST"}, {"multipart_file_b64", "QUJD"}, {"multipart_mime", "audio wav"}},
       "Invalid multipart mime audio wav: "},
  };
  for (const auto& c : cases) {
    auto answer = call(c.req);
    ASSERT_FALSE(answer.ok()) << c.req.dump();
    EXPECT_EQ(answer.error().rfind(c.error, 0), 0u) << answer.error();
  }
  // None of the refused cases reached the fake cloud.
  EXPECT_TRUE(f.cloud.requests().empty());
}

TEST_F(StudioProxy, JsonRepliesAndTheirFaults) {
  auto json_fault = [](int status, std::string body, std::map<std::string, std::string> headers = {},
                       std::string type = "application/json") {
    test::ServedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.content_type = std::move(type);
    return r;
  };
  // A member present as null is never replaced; the balance then comes from "balance".
  reply_with("GET", "/api/v1/cloud/voices",
             json_fault(200, R"({"credits_remaining":null,"provider":"p","balance":77})",
                        {{"x-credits-remaining", "42"}, {"x-credits-charged", "+3"}, {"x-provider", "hdr"}}));
  auto kept = call(Json::object());
  ASSERT_TRUE(kept.ok()) << kept.error();
  // The null credits_remaining member stays null, and the "+3" header still fills credits_charged
  // as 3.
  EXPECT_TRUE((*kept)["credits_remaining"].is_null());
  EXPECT_EQ((*kept)["credits_charged"], 3);
  // Neither the x-provider header nor the body's provider member appears as provider_used here.
  EXPECT_FALSE(kept->contains("provider_used"));
  // The stored balance comes from the body's balance, 77, not the 42 in the header.
  EXPECT_EQ(f.settings().cloud_credits_balance, 77);

  // An array passes unchanged and stores nothing.
  reply_with("GET", "/api/v1/cloud/voices", json_fault(200, "[1,2]", {{"x-credits-remaining", "5"}}));
  // A JSON array comes back as is, and its balance header is not stored, so 77 remains.
  EXPECT_EQ(call(Json::object())->dump(), "[1,2]");
  EXPECT_EQ(f.settings().cloud_credits_balance, 77);

  reply_with("GET", "/api/v1/cloud/voices", json_fault(200, R"({"ok":false,"message":"quota"})"));
  // Only a boolean ok:false is a failure; the string "false" passes.
  EXPECT_EQ(call(Json::object()).error(), "HTTP 200: quota");
  reply_with("GET", "/api/v1/cloud/voices", json_fault(200, R"({"ok":"false"})"));
  EXPECT_TRUE(call(Json::object()).ok());
  // An empty 204 and a text/plain body both fail as unparsable JSON.
  reply_with("GET", "/api/v1/cloud/voices", json_fault(204, "", {}, ""));
  EXPECT_EQ(call(Json::object()).error().rfind("Failed parsing cloud studio JSON: ", 0), 0u);
  reply_with("GET", "/api/v1/cloud/voices", json_fault(200, "plain words", {}, "text/plain"));
  EXPECT_EQ(call(Json::object()).error().rfind("Failed parsing cloud studio JSON: ", 0), 0u);
  reply_with("GET", "/api/v1/cloud/voices", json_fault(503, R"({"code":"BUSY","message":"try later"})"));
  // A code member is shown in brackets between the status and the message.
  EXPECT_EQ(call(Json::object()).error(), "HTTP 503 [BUSY]: try later");
  f.set_base_url(test::CloudFixture::closed_url());
  // A transport failure gets its own prefix, separate from HTTP and JSON errors.
  EXPECT_EQ(call(Json::object()).error().rfind("Cloud studio request failed: ", 0), 0u);
}

// The stored account token is sent only to the account's own cloud.
TEST_F(StudioProxy, StoredTokenStaysWithTheConfiguredCloud) {
  test::HttpServer other([](const test::ServedRequest&) { return test::ServedResponse{200, "application/json", "{}"}; });
  // Pointed at another server with no token of its own, the request carries no Authorization
  // header; with auth_token it sends that token, trimmed.
  ASSERT_TRUE(call(Json{{"base_url", other.base_url()}}).ok());
  ASSERT_TRUE(call(Json{{"base_url", other.base_url()}, {"auth_token", " own-token "}}).ok());
  auto seen = other.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[1].headers["authorization"], "Bearer own-token");

  // The same cloud written differently (a trailing slash) is still the account's cloud.
  ASSERT_TRUE(call(Json{{"base_url", f.cloud.base_url() + "/"}}).ok());
  // The stored token is sent again once the base URL differs only by a trailing slash.
  EXPECT_EQ(f.cloud.requests_to("GET", "/api/v1/cloud/voices").back().headers["authorization"], "Bearer " + token);
}

}  // namespace
}  // namespace kh

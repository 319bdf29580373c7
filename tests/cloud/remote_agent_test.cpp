/*
 * Tests the remote agent client: normalizing a run reply into a result record, decoding segment
 * audio, merging cloud modes with built-in ones, validating and sending a run request, and
 * delivering a finished run. Reply and mode tests feed parsed JSON straight to the readers.
 * Request tests go through a fake cloud whose routes can be faulted once each. Delivery tests
 * dispatch the registered front-end command against a simulated clock on USB, then inspect the
 * clock notices, the pushed clips and the rich-card events it recorded.
 */
#include <gtest/gtest.h>

#include "speech/host_playback.h"
#include "audio/toolkit.h"
#include "cloud_services/remote_agent.h"
#include "cloud_fixture.h"
#include "link/base64.h"
#include "state/commands.h"
#include "support/live_clock.h"
#include "support/sim_clock_voice.h"
#include "app/registry.h"

#include <algorithm>
#include <future>

namespace kh {
namespace {

using Json = nlohmann::json;

// Fixes the target device and the audio output mode. The optional header value supplies the
// credits when the reply itself has none.
RemoteAgentRunResult normalize(const std::string& mode, const char* reply, std::optional<std::int64_t> header = {}) {
  return normalize_remote_agent_reply(mode, "desktop-companion", "both", Json::parse(reply), header);
}

TEST(RemoteAgentReply, RootAndReplyToolsAndSegments) {
  auto r = normalize("cloud_sandbox_agent", R"({"ok":true,"delivered":false,"summary":"top","credits_remaining":9,
      "data":{"tools_invoked":{"a":1},"tools":["x"],"segments":[{"text":"hi"}],"run_id":7,"ok":false}})");
  EXPECT_TRUE(r.ok);                 // from the top level
  EXPECT_FALSE(r.delivered);         // the root has none, the reply does
  EXPECT_EQ(r.summary, "top");       // reply summary when the root has none
  EXPECT_TRUE(r.tools_invoked.empty());  // an object under the first name ends the chain
  // A numeric run id becomes its decimal text.
  EXPECT_EQ(r.run_id, "7");
  EXPECT_EQ(r.credits_remaining, 9);
  EXPECT_EQ(r.report_text, "top");

  // String entries and objects with a name (under "tool" or "name") are trimmed and kept. Blank
  // strings, objects with an empty id and non-string items such as 5 are dropped, which leaves
  // three tools.
  auto tools = normalize("m", R"({"tools":["search"," ",{"tool":" web "},{"id":""},5,{"name":"n","state":"","result":"r"}]})");
  ASSERT_EQ(tools.tools_invoked.size(), 3u);
  EXPECT_EQ(tools.tools_invoked[0].name, "search");
  // A tool given as a plain string gets the status "ok"; an object with an empty state keeps an
  // empty status and takes its result as the detail.
  EXPECT_EQ(tools.tools_invoked[0].status, "ok");
  EXPECT_EQ(tools.tools_invoked[1].name, "web");
  EXPECT_EQ(tools.tools_invoked[2].status, "");
  EXPECT_EQ(tools.tools_invoked[2].detail, "r");

  // In the podcast mode, a missing or blank speaker alternates by index: first, second, first. The
  // first speaker goes to the left channel and the second to the right, and the report joins
  // "speaker: text" lines with newlines.
  auto podcast = normalize("dual_host_podcast", R"({"segments":[{},{"text":"b"},{"speaker":" "}]})");
  ASSERT_EQ(podcast.segments.size(), 3u);
  EXPECT_EQ(podcast.segments[0].speaker, "Deva");
  EXPECT_EQ(podcast.segments[1].speaker, "Dr.Quack");
  EXPECT_EQ(podcast.segments[2].speaker, "Deva");
  EXPECT_EQ(podcast.segments[0].channel, "left");
  EXPECT_EQ(podcast.segments[1].channel, "right");
  EXPECT_EQ(podcast.report_text, "Deva: \nDr.Quack: b\nDeva: ");
  // The second speaker's name written in capitals and with a space still maps to the right
  // channel.
  auto quack = normalize("dual_host_podcast", R"({"segments":[{"speaker":"DR. QUACK"}]})");
  EXPECT_EQ(quack.segments[0].channel, "right");
  // The mode is not trimmed, so the padded name is not the podcast mode: the speaker defaults to
  // "Agent", on mono, in mp3.
  auto not_podcast = normalize(" dual_host_podcast", R"({"segments":[{}]})");
  EXPECT_EQ(not_podcast.segments[0].speaker, "Agent");
  EXPECT_EQ(not_podcast.segments[0].channel, "mono");
  EXPECT_EQ(not_podcast.segments[0].audio_format, "mp3");
}

TEST(RemoteAgentReply, AudioDecodingAndFormats) {
  std::string wav = build_wav(16000, std::vector<std::int16_t>(64, 100));
  std::string b64 = base64_encode(wav);
  // The data-URI prefix and the embedded newline are stripped before decoding, and the WAV header
  // overrides the declared mp3 format.
  std::string wrapped = "data:audio/wav;base64," + b64.substr(0, 20) + "\n" + b64.substr(20);
  auto clip = decode_segment_audio(wrapped, "mp3");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->format, "wav");
  EXPECT_EQ(clip->bytes, wav);
  std::string raw = base64_encode("\x01\x02\x03\x04\x05");
  // The declared format is trimmed and case-folded, so " audio/AAC " becomes m4a; an empty
  // declared format gives mp3.
  EXPECT_EQ(decode_segment_audio(raw, " audio/AAC ")->format, "m4a");
  EXPECT_EQ(decode_segment_audio(raw, "")->format, "mp3");
  // A recognized leading signature takes precedence over the declared format.
  EXPECT_EQ(decode_segment_audio(base64_encode("OggS...."), "wav")->format, "ogg");
  EXPECT_EQ(decode_segment_audio(base64_encode("fLaC"), "")->format, "flac");
  // RIFF without a WAV form is not taken as WAV, so the mp3 default applies.
  EXPECT_EQ(decode_segment_audio(base64_encode("RIFF0000AVI "), "")->format, "mp3");
  // These two inputs yield no clip at all rather than an empty one.
  EXPECT_FALSE(decode_segment_audio("QUJ=", "wav"));
  EXPECT_FALSE(decode_segment_audio(" ", "wav"));

  // Only the second segment decodes: one clip, and the reply-level audio is ignored.
  auto r = normalize("m", (R"({"audio_base64":")" + b64 + R"(","segments":[{"audio":"!!"},{"audio_b64":")" + b64 +
                           R"("},{"audio_base64":""}]})").c_str());
  ASSERT_EQ(r.audio_clips.size(), 1u);
  EXPECT_TRUE(r.segments[1].has_audio);
  EXPECT_FALSE(r.segments[0].has_audio);
  EXPECT_TRUE(r.has_audio);
  // With no segments, audio under the reply's data object becomes the single clip.
  auto level = normalize("m", (R"({"data":{"audio":")" + b64 + R"("}})").c_str());
  ASSERT_EQ(level.audio_clips.size(), 1u);
}

TEST(RemoteAgentReply, EvaluationTextsAndCredits) {
  // A text score is trimmed and parsed, "clarity" is read as the clarity score, no depth score is
  // present, and the overall score comes from the top-level key.
  auto e = normalize("m", R"({"evaluation":{"fluency_score":" 8.5 ","clarity":7,"score":"x"},"overall_score":6})");
  ASSERT_TRUE(e.evaluation);
  EXPECT_EQ(e.evaluation->fluency_score, 8.5);
  EXPECT_EQ(e.evaluation->clarity_score, 7.0);
  EXPECT_EQ(e.evaluation->depth_score, std::nullopt);
  EXPECT_EQ(e.evaluation->overall_score, 6.0);
  // A follow-up question alone, or a blank tip, creates no evaluation; a non-blank tip does.
  EXPECT_FALSE(normalize("m", R"({"follow_up_question":"why?"})").evaluation);
  EXPECT_FALSE(normalize("m", R"({"actionable_tip":"  "})").evaluation);
  EXPECT_TRUE(normalize("m", R"({"actionable_tip":"tip"})").evaluation);

  std::string long_text(200, 'w');
  // The report keeps the whole message, while the summary is cut to 160 characters followed by
  // "...".
  auto message = normalize("m", (R"({"message":")" + long_text + R"("})").c_str());
  EXPECT_EQ(message.report_text, long_text);
  EXPECT_EQ(message.summary, std::string(160, 'w') + "...");

  // The header value applies only when the reply has no credits. A reply balance wins over it, and
  // credits given as text are not read.
  EXPECT_EQ(normalize("m", "{}", 12).credits_remaining, 12);
  EXPECT_EQ(normalize("m", R"({"credits_balance":3})", 12).credits_remaining, 3);
  EXPECT_EQ(normalize("m", R"({"credits_remaining":"3"})", std::nullopt).credits_remaining, std::nullopt);
  // A reply that is not an object still yields a result: the mode, device and audio mode pass
  // through, and ok and delivered default to true.
  auto list = normalize_remote_agent_reply("req", "dev", "silent", Json::array({1}), std::nullopt);
  EXPECT_EQ(list.mode, "req");
  EXPECT_EQ(list.target_device_id, "dev");
  EXPECT_TRUE(list.ok);
  EXPECT_TRUE(list.delivered);
  EXPECT_EQ(list.audio_output_mode, "silent");
  auto keys = std::vector<std::string>();
  auto written = remote_agent_result_json(list);
  for (auto& [k, v] : written.items()) keys.push_back(k);
  // The result JSON has 18 keys, opening with "ok" and closing with "target_device_id".
  EXPECT_EQ(keys.size(), 18u);
  EXPECT_EQ(keys.front(), "ok");
  EXPECT_EQ(keys.back(), "target_device_id");
}

// A score given as text counts only when it is a decimal number.
TEST(RemoteAgentReply, ScoreTextsAreDecimalNumbersOnly) {
  // Sign is allowed once, digits may be on either side of the point, and exponents are accepted.
  // Non-finite words, hex, doubled signs, a bare point or exponent, inner spaces, empty text and
  // values that overflow to infinity are rejected.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"8", 8.0},       {" +8.5 ", 8.5}, {"-0.5", -0.5}, {".5", 0.5},     {"5.", 5.0},      {"1e1", 10.0},
      {"2.5E-1", 0.25}, {"nan", {}},     {"NaN", {}},    {"inf", {}},     {"-infinity", {}}, {"+-5", {}},
      {"-+5", {}},      {"++5", {}},     {"0x10", {}},   {"1e", {}},      {".", {}},        {"5 5", {}},
      {"", {}},         {"1e999", {}},
  };
  for (const auto& [text, score] : cases) {
    // The tip guarantees an evaluation exists, so a rejected score shows up as an empty field
    // rather than a missing evaluation.
    auto e = normalize("m", (Json{{"evaluation", {{"fluency_score", text}}}, {"actionable_tip", "t"}}).dump().c_str());
    ASSERT_TRUE(e.evaluation) << text;
    EXPECT_EQ(e.evaluation->fluency_score, score) << text;
  }
}

TEST(RemoteAgentModes, MergeAndAgora) {
  // A cloud entry for a built-in id overrides only the cost and keeps the built-in title, voice
  // flag and examples. The list stays at the four built-in modes.
  auto cost_only = read_remote_agent_modes(Json::parse(R"({"modes":[{"id":"dual_host_podcast","credits_cost":9}]})"));
  ASSERT_EQ(cost_only.modes.size(), 4u);
  EXPECT_EQ(cost_only.modes[0].id, "dual_host_podcast");
  EXPECT_EQ(cost_only.modes[0].credits_cost, 9);
  EXPECT_EQ(cost_only.modes[0].title, "Dual-Host Live Podcast");
  EXPECT_TRUE(cost_only.modes[0].dual_voice);
  EXPECT_EQ(cost_only.modes[0].examples.size(), 3u);
  EXPECT_EQ(cost_only.modes[1].id, "cloud_sandbox_agent");
  EXPECT_FALSE(cost_only.agora_configured);
  EXPECT_EQ(cost_only.agora_provider, "edge-do-fallback");

  // A bare array is accepted and "key" serves as the id. The unknown mode is added first, with its
  // id as title, a cost of 5 and Agora support, and the text "no" is not read as disabled.
  auto fresh = read_remote_agent_modes(Json::parse(R"([{"key":"new_mode","enabled":"no"}])"));
  ASSERT_EQ(fresh.modes.size(), 5u);
  EXPECT_EQ(fresh.modes[0].title, "new_mode");
  EXPECT_EQ(fresh.modes[0].credits_cost, 5);
  EXPECT_TRUE(fresh.modes[0].supports_agora);
  EXPECT_TRUE(fresh.modes[0].available);

  // The id is trimmed for matching, but the title keeps the raw text. Examples given as a string
  // leave the list empty, and sample_prompts does not fill it.
  auto padded = read_remote_agent_modes(Json::parse(R"({"items":[{"id":" remote_intercom ","examples":"x",
      "sample_prompts":["y"]}]})"));
  ASSERT_EQ(padded.modes.size(), 4u);
  EXPECT_EQ(padded.modes[0].id, "remote_intercom");
  EXPECT_EQ(padded.modes[0].title, " remote_intercom ");
  EXPECT_TRUE(padded.modes[0].examples.empty());
  EXPECT_TRUE(padded.modes[0].supports_agora);

  // Items nested under data are not read, so only the built-in modes remain.
  EXPECT_EQ(read_remote_agent_modes(Json::parse(R"({"data":{"items":[{"id":"z"}]}})")).modes.size(), 4u);
  // A "modes" value that is not a list is ignored, and "items" is not consulted while "modes"
  // exists; the result still counts as from the cloud, with no error.
  auto not_list = read_remote_agent_modes(Json::parse(R"({"modes":{"id":"z"},"items":[{"id":"z"}]})"));
  EXPECT_EQ(not_list.modes.size(), 4u);
  EXPECT_TRUE(not_list.from_cloud);
  EXPECT_EQ(not_list.error, std::nullopt);
  // The text "yes" is not read as configured, but the nested configured flag is, and it switches
  // the provider label.
  auto agora = read_remote_agent_modes(Json::parse(R"({"agora_configured":"yes","agora":{"configured":true}})"));
  EXPECT_TRUE(agora.agora_configured);
  EXPECT_EQ(agora.agora_provider, "agora-parley");
}

TEST(RemoteAgentModes, AgainstTheFakeCloud) {
  test::CloudFixture f;
  // Even when signed out, the modes route is requested, with no authorization header.
  auto signed_out = fetch_remote_agent_modes(*f.state);
  EXPECT_TRUE(signed_out.from_cloud);
  EXPECT_EQ(signed_out.modes[0].id, "dual_host_podcast");
  EXPECT_EQ(signed_out.modes[1].id, "cloud_sandbox_agent");
  EXPECT_EQ(signed_out.modes.size(), 4u);
  EXPECT_EQ(f.cloud.requests_to("GET", "/api/v1/remote-agent/modes")[0].headers.count("authorization"), 0u);

  test::ServedResponse missing;
  missing.status = 404;
  missing.body = R"({"code":"NOT_FOUND","message":"No such route"})";
  // A failed fetch still returns modes, but with from_cloud false and the cloud's error text.
  f.cloud.fault("GET", "/api/v1/remote-agent/modes", missing, 1);
  auto failed = fetch_remote_agent_modes(*f.state);
  EXPECT_FALSE(failed.from_cloud);
  EXPECT_EQ(failed.error, "HTTP 404 [NOT_FOUND]: No such route");
  f.set_base_url(test::CloudFixture::closed_url());
  EXPECT_EQ(fetch_remote_agent_modes(*f.state).error.value_or("").rfind("Remote agent modes unavailable: ", 0), 0u);
}

TEST(RemoteAgentRun, ChecksAndCloudFaults) {
  test::CloudFixture f;
  f.cloud.add_account("u@k.test", "password123", "U", 100);
  // Blank mode and prompt with the other fields empty; the checks then run in the order sign-in,
  // mode, prompt, and none of them sends a request.
  RemoteAgentRequest request{" ", " ", {}, {}, {}, {}, {}};
  EXPECT_EQ(run_cloud_remote_agent(*f.state, request, nullptr).error(),
            "Kalvory Cloud account is not signed in. Please sign in first.");
  f.sign_in_as("u@k.test");
  EXPECT_EQ(run_cloud_remote_agent(*f.state, request, nullptr).error(), "Missing remote agent mode");
  request.mode = "remote_intercom";
  f.state->settings.write([](DesktopSettings& s) { s.language = "zh-TW"; });
  EXPECT_EQ(run_cloud_remote_agent(*f.state, request, nullptr).error(), "請先輸入任務指令或傳話內容");
  EXPECT_TRUE(f.cloud.requests().empty());

  request.prompt = "Dinner";
  auto script = [&](int status, std::string body) {
    test::ServedResponse r;
    r.status = status;
    r.body = std::move(body);
    f.cloud.fault("POST", "/api/v1/remote-agent/run", r, 1);
  };
  // A 402 becomes the credits message in the current language; 401 becomes a session-expired
  // message.
  script(402, "{}");
  EXPECT_EQ(run_cloud_remote_agent(*f.state, request, nullptr).error(),
            "雲端積分不足 (402)，請前往「☁️ 雲端與積分」兌換或取得積分");
  f.state->settings.write([](DesktopSettings& s) { s.language = "en"; });
  script(401, "{}");
  EXPECT_EQ(run_cloud_remote_agent(*f.state, request, nullptr).error(),
            "Kalvory Cloud session expired (401). Please sign in again.");
  script(500, R"({"code":"E","message":"boom"})");
  EXPECT_EQ(run_cloud_remote_agent(*f.state, request, nullptr).error(), "HTTP 500 [E]: boom");
  // A 200 with "ok" false is an error with no code in brackets.
  script(200, R"({"ok":false,"message":"nope"})");
  EXPECT_EQ(run_cloud_remote_agent(*f.state, request, nullptr).error(), "HTTP 200: nope");
  script(200, "");
  EXPECT_EQ(run_cloud_remote_agent(*f.state, request, nullptr).error().rfind(
                "Failed parsing remote-agent response JSON: ", 0),
            0u);
  f.set_base_url(test::CloudFixture::closed_url());
  EXPECT_EQ(run_cloud_remote_agent(*f.state, request, nullptr).error().rfind("Remote agent request failed: ", 0), 0u);
  // None of the failed runs wrote the balance.
  EXPECT_EQ(f.count("glint://settings"), 0u);

  // Mode and prompt are trimmed; the blank and "Auto" fields give the default target device and
  // "en-US"; the audio mode defaults to "both".
  auto body = remote_agent_request_body(RemoteAgentRequest{" m ", " p ", {}, std::string(" "), std::string("Auto"), {}, {}});
  EXPECT_EQ(body, (Json{{"mode", "m"}, {"prompt", "p"}, {"target_device_id", "desktop-companion"},
                        {"target_lang", "en-US"}, {"audio_output_mode", "both"}}));
}

class RemoteAgentDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    live.use("usb");
    cloud.add_account("u@k.test", "password123", "U", 100);
    std::string token = cloud.sign_in_token("u@k.test");
    // Routing emitted events to the recorder is what lets the tests read rich-card payloads.
    live.state->emit = live.events.emitter();
    live.state->settings.write([&](DesktopSettings& s) {
      s.cloud_base_url = cloud.base_url();
      s.cloud_api_token = token;
      s.auto_rich_card_on_reply = true;
    });
  }
  // Desktop playback runs on its own thread; it must end before the fixture's state goes.
  void TearDown() override {
    stop_host_playback();
    (void)wait_for_host_playback_idle(std::chrono::seconds(60));
  }
  // The run as the front end asks for it: the registered command, the real clip push.
  Result<Json> run(const std::string& mode, const std::string& output) {
    auto table = build_command_table();
    CommandPayload payload;
    payload.value = Json{{"mode", mode}, {"prompt", "Morning AI news"}, {"audioOutputMode", output}};
    std::promise<CommandReply> answered;
    // Dispatch reports whether the command was accepted; the reply arrives through the callback,
    // and the future blocks until it does.
    EXPECT_TRUE(dispatch_command(*table, live.state, "run_cloud_remote_agent_cmd", payload,
                                 [&](CommandReply reply) { answered.set_value(std::move(reply)); }));
    auto reply = answered.get_future().get();
    if (!reply) return Error{reply.error()};
    // Dumping and reparsing hands back a plain Json value detached from the reply.
    return Json::parse(reply->dump());
  }
  std::vector<std::string> pushed() {
    std::vector<std::string> out;
    for (const auto& clip : voice.played()) out.push_back(clip.bytes);
    return out;
  }
  std::vector<Json> notices() {
    std::vector<Json> out;
    for (const auto& record : live.sim.mcp_commands())
      if (record.command.value("action", "") == "notify") out.push_back(record.command);
    return out;
  }

  test::LiveClock live;
  test::SimClockVoice voice{live.sim};
  test::FakeCloud cloud;
};

// The run is charged 8 of the 100 credits, and both podcast segments are queued for the desktop.
TEST_F(RemoteAgentDelivery, ConnectedClockGetsTheLineTheFirstClipAndTheCard) {
  live.state->glint_state.write([](GlintState& g) { g.connected = true; });
  auto result = run("dual_host_podcast", "clock_speaker");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["segments"].size(), 2u);
  EXPECT_EQ((*result)["segments"][1]["speaker"], "Dr.Quack");
  EXPECT_EQ((*result)["audio_segments_queued"], 2);
  EXPECT_EQ((*result)["has_audio"], true);
  EXPECT_EQ((*result)["pushed_to_clock"], true);
  EXPECT_EQ((*result)["clock_push_detail"], "usb");
  EXPECT_EQ((*result)["credits_remaining"], 92);
  EXPECT_EQ(live.settings().cloud_credits_balance, 92);

  auto lines = notices();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"],
            "[dual_host_podcast] Deva: Welcome to the desk briefing. Dr.Quack: Quack! Today: Morning AI news");
  // Only the first clip goes to the clock, as a clip of the first segment's length.
  ASSERT_EQ(pushed().size(), 1u);
  // The clip reaches the clock as IMA ADPCM: 0.6 s at 16 kHz is 9600 samples, with a tolerance of
  // 32.
  auto samples = decode_ima_adpcm(pushed()[0]);
  ASSERT_TRUE(samples.ok());
  EXPECT_NEAR(static_cast<double>(samples->size()), 0.6 * 16000, 32.0);

  auto cards = live.events.payloads("glint://rich-card-trigger");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["agent"], "Remote \u00B7 dual_host_podcast");
  EXPECT_EQ(cards[0]["repo"], "kalvory-cloud");
  EXPECT_EQ(cards[0]["risk_level"], "LOW");
}

TEST_F(RemoteAgentDelivery, SilentNotifyMutedAndOffline) {
  live.state->glint_state.write([](GlintState& g) { g.connected = true; });
  // "SILENT" in capitals is read as the silent mode: nothing is queued or pushed, yet the notice
  // is still sent.
  auto silent = run("remote_intercom", "SILENT");
  ASSERT_TRUE(silent.ok()) << silent.error();
  EXPECT_EQ((*silent)["audio_segments_queued"], 0);
  EXPECT_EQ((*silent)["has_audio"], true);  // clips were found, none played
  EXPECT_TRUE(pushed().empty());
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0]["message"], "[remote_intercom] Brief ready: Morning AI news");

  // The notify mode queues one clip on the desktop but pushes nothing to the clock.
  auto notify = run("remote_intercom", "notify");
  ASSERT_TRUE(notify.ok());
  EXPECT_EQ((*notify)["audio_segments_queued"], 1);
  EXPECT_TRUE(pushed().empty());

  // Desktop muted: nothing queued, yet the clock's own speaker still gets the clip.
  live.state->device_config.write([](DeviceConfigV1& c) { c.audio.muted = true; });
  auto muted = run("remote_intercom", "both");
  ASSERT_TRUE(muted.ok());
  EXPECT_EQ((*muted)["has_audio"], false);
  EXPECT_EQ((*muted)["audio_segments_queued"], 0);
  EXPECT_EQ(pushed().size(), 1u);

  // With the clock disconnected, the run sends no notice and pushes no clip, and it adds no card.
  live.state->glint_state.write([](GlintState& g) { g.connected = false; });
  std::size_t lines_before = notices().size();
  auto offline = run("remote_intercom", "both");
  ASSERT_TRUE(offline.ok());
  EXPECT_EQ(notices().size(), lines_before);
  EXPECT_EQ(pushed().size(), 1u);
  EXPECT_EQ(live.events.payloads("glint://rich-card-trigger").size(), 3u);  // silent, notify, muted
}

TEST_F(RemoteAgentDelivery, EmptyTextsAndTooLongClips) {
  live.state->glint_state.write([](GlintState& g) { g.connected = true; });
  std::string thirty_seconds = test::sox_tone_wav(30.0, 16000, 300.0);
  cloud.edit_services([&](test::FakeCloudServices& s) {
    // The 30-second tone is well over the 20-second clip limit.
    s.run_reply = Json{{"ok", true}, {"audio_base64", base64_encode(thirty_seconds)}, {"audio_format", "wav"}};
  });
  auto result = run("cloud_sandbox_agent", "both");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(pushed().empty());  // longer than the clock takes
  ASSERT_EQ(notices().size(), 1u);
  // With no summary, the line is the mode under a generic label, and no card is emitted.
  EXPECT_EQ(notices()[0]["message"], "[Remote Agent] cloud_sandbox_agent");
  EXPECT_TRUE(live.events.payloads("glint://rich-card-trigger").empty());
}

// The clock's line, the card and the clip each have their bound: the line 108 characters, the card
// 140, the clip a WAV of 640128 bytes (20 s at 16 kHz and its header), counted exactly.
TEST_F(RemoteAgentDelivery, LineCardAndClipBounds) {
  live.state->glint_state.write([](GlintState& g) { g.connected = true; });
  struct Case {
    std::size_t summary_chars;
    std::size_t clip_samples;
    bool clip_sent;
  };
  const std::string word = "\xE5\xAD\x97";  // one character of three bytes
  const std::string prefix = "[remote_intercom] ";
  // The prefix takes 18 characters, which leaves 90 characters of summary on a line.
  const std::size_t line_room = 108 - prefix.size();
  // 320042 samples give 640084 bytes plus a 44-byte header, exactly 640128, so the clip is sent;
  // one sample more is refused. 90 characters fit the line exactly, and 91 are cut; 140 fit the
  // card, and 141 are cut.
  for (const auto& c : {Case{200, 320042, true}, Case{line_room, 320043, false}, Case{line_room + 1, 16000, true},
                        Case{140, 16000, true}, Case{141, 16000, true}}) {
    SCOPED_TRACE(c.summary_chars);
    std::string summary;
    for (std::size_t i = 0; i < c.summary_chars; ++i) summary += word;
    std::string wav = build_wav(16000, std::vector<std::int16_t>(c.clip_samples, 500));
    cloud.edit_services([&](test::FakeCloudServices& s) {
      s.run_reply = Json{{"ok", true}, {"summary", summary}, {"audio_base64", base64_encode(wav)}, {"audio_format", "wav"}};
    });
    // Counts are taken before each run because the fixture keeps the notices, clips and cards from
    // earlier cases.
    auto pushed_before = pushed().size();
    auto cards_before = live.events.payloads("glint://rich-card-trigger").size();
    auto result = run("remote_intercom", "clock_speaker");
    ASSERT_TRUE(result.ok()) << result.error();

    // The mode in brackets counts against the line's 108 characters.
    std::string line = prefix;
    for (std::size_t i = 0; i < std::min(c.summary_chars, line_room); ++i) line += word;
    // The "..." is added only when the summary actually had to be cut.
    if (c.summary_chars > line_room) line += "...";
    EXPECT_EQ(notices().back()["message"], line);
    std::string card;
    for (std::size_t i = 0; i < std::min<std::size_t>(c.summary_chars, 140); ++i) card += word;
    if (c.summary_chars > 140) card += "...";
    auto cards = live.events.payloads("glint://rich-card-trigger");
    ASSERT_EQ(cards.size(), cards_before + 1);
    EXPECT_EQ(cards.back()["summary"], card);
    EXPECT_EQ(pushed().size(), pushed_before + (c.clip_sent ? 1 : 0));
  }
}

}  // namespace
}  // namespace kh

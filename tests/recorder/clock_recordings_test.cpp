#include <gtest/gtest.h>

#include "audio/toolkit.h"
#include "core/paths.h"
#include "recorder/clock_recordings.h"
#include "recorder_fixture.h"
#include "support/audio_tools.h"
#include "support/served_json.h"

namespace kh {
namespace {

using nlohmann::json;
using test::ServedResponse;

// The recognition service: an OpenAI-compatible endpoint that names the audio it got.
struct Recordings : ::testing::Test, test::RecorderClock {
  std::atomic<int> transcriptions{0};
  std::atomic<int> asr_status{200};
  test::HttpServer asr{[this](const test::ServedRequest&) {
    ++transcriptions;
    return test::body_reply(asr_status, R"({"text":"  hello from the clock  "})");
  }};
  std::vector<std::int16_t> tone = test::sine_samples(300, 16000, 0.2);

  Recordings() {
    state->settings.write([&](DesktopSettings& s) {
      s.asr_mode = "whisper";
      s.whisper_base_url = asr.base_url();
      s.whisper_api_key = "k";
    });
  }
  std::string klvy() const { return test::encode_klvy(tone, 16000); }
};

TEST_F(Recordings, BaseUrlPrefersTheClocksWifiUnlessItRunsItsAccessPoint) {
  GlintState glint;
  glint.wifi_ip = " 192.168.1.7 ";
  state->glint_state.set(glint);
  EXPECT_EQ(clock_base_url(*state), "http://192.168.1.7");
  glint.is_ap = true;
  state->glint_state.set(glint);
  state->settings.write([](DesktopSettings& s) { s.clock_url = " desk:8080/ "; });
  EXPECT_EQ(clock_base_url(*state), "desk:8080/");
  glint.is_ap = false;
  glint.wifi_ip = "0.0.0.0";
  state->glint_state.set(glint);
  state->settings.write([](DesktopSettings& s) { s.clock_url = "  "; });
  EXPECT_EQ(clock_base_url(*state), kDefaultClockUrl);
}

TEST_F(Recordings, ListDownloadTranscribeAndDelete) {
  recorder.add_clock_recording({"take 1&2#.klvy", klvy(), 0.2});
  auto listed = call("list_clock_recordings");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["files"][0]["name"], "take 1&2#.klvy");
  EXPECT_EQ((*listed)["sdcard_total_mb"], 256);

  auto got = call("download_and_transcribe_clock_recording", {{"name", " take 1&2#.klvy "}});
  ASSERT_TRUE(got) << got.error();
  auto saved = recordings_dir() / "take 1&2#.wav";
  EXPECT_EQ(got->dump(), json({{"ok", true}}).dump().substr(0, 10) + R"(,"name":"take 1&2#.klvy","saved_wav_path":")" +
                             saved.string() + R"(","transcript":"hello from the clock","engine":"whisper-api"})");
  EXPECT_EQ(targets("GET").back(), "/api/v1/recordings/raw?name=take%201%262%23.klvy");
  auto wav = parse_wav(home.read(".kalvory/recordings/take 1&2#.wav"));
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->samples.size(), tone.size());

  auto deleted = call("delete_clock_recording", {{"name", "take 1&2#.klvy"}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ((*deleted)["deleted"], "take 1&2#.klvy");
  EXPECT_EQ(targets("DELETE").back(), "/api/v1/recordings?name=take%201%262%23.klvy");
  EXPECT_TRUE(recorder.clock_recording_names().empty());
}

TEST_F(Recordings, DownloadFallsBackOnlyWhenTheRawRequestFails) {
  std::string ready = build_wav(16000, tone);
  recorder.add_clock_recording({"ready.wav", ready, 0.2, {}, "", "wav"});  // the raw path answers 404
  auto got = call("download_and_transcribe_clock_recording", {{"name", "ready.wav"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(home.read(".kalvory/recordings/ready.wav.wav"), ready);
  EXPECT_EQ(targets("GET").back(), "/api/v1/recordings/download?name=ready.wav");

  recorder.add_clock_recording({"junk.klvy", "not a recording at all", 1});
  std::size_t gets = targets("GET").size();
  auto junk = call("download_and_transcribe_clock_recording", {{"name", "junk.klvy"}});
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "Invalid KLVY/WAV recording header");
  EXPECT_EQ(targets("GET").size(), gets + 1) << "no second attempt after a conversion failure";

  auto missing = call("download_and_transcribe_clock_recording", {{"name", "nothing.klvy"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 404");

  // A failed recognition keeps the WAV.
  asr_status = 500;
  recorder.add_clock_recording({"kept.klvy", klvy(), 0.2});
  EXPECT_FALSE(call("download_and_transcribe_clock_recording", {{"name", "kept.klvy"}}));
  EXPECT_TRUE(std::filesystem::exists(recordings_dir() / "kept.wav"));
}

TEST_F(Recordings, NamesThatCouldEscapeAreRefusedBeforeAnyRequest) {
  std::size_t before = sim.http_requests().size();
  for (const std::string& bad : {std::string(".."), std::string("a/../b"), std::string("..\\x"), std::string(" "),
                                 std::string("a\0b", 3), std::string("a\nb")}) {
    for (const char* command : {"download_and_transcribe_clock_recording", "delete_clock_recording",
                                "download_recorder_sd_file", "delete_recorder_sd_file"}) {
      auto reply = call(command, {{"name", bad}});
      ASSERT_FALSE(reply) << command;
      EXPECT_EQ(reply.error(), "Invalid recording filename") << command;
    }
  }
  EXPECT_EQ(sim.http_requests().size(), before);
  auto deleted = call("delete_clock_recording", {{"name", "x.klvy"}});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "Delete recording HTTP 404");
  recorder.script("DELETE", "/api/v1/recordings", test::body_reply(204, ""), 1);
  auto empty = call("delete_clock_recording", {{"name", "x.klvy"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("Invalid JSON reply: ", 0), 0u);
}

TEST_F(Recordings, SdCardRecorderCommands) {
  recorder.add_recorder_file({" rec01.klvy", klvy(), 0.2, {1}, "  said this  "});
  recorder.add_recorder_file({"rec02.KLVY", klvy(), 0.2});
  recorder.add_recorder_file({"a.wav", build_wav(16000, tone), 0.2, {}, "", "wav"});

  auto listed = call("list_recorder_sd_files");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["files"].size(), 3u);
  recorder.script("GET", "/api/v1/recorder/files", test::body_reply(404, "{}"), 1);
  auto fallback = call("list_recorder_sd_files");
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->contains("sdcard_mounted"));
  recorder.script("GET", "/api/v1/recorder/files", test::body_reply(500, "{}"), 1);
  recorder.script("GET", "/api/v1/recordings", test::body_reply(503, "{}"), 1);
  auto both = call("list_recorder_sd_files");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "HTTP 503");

  auto first = call("download_recorder_sd_file", {{"name", "  rec01.klvy "}});
  ASSERT_FALSE(first) << "the name on the card has a leading blank; trimmed it is not found";
  recorder.add_recorder_file({"rec01.klvy", klvy(), 0.2, {1}, "  said this  "});
  auto got = call("download_recorder_sd_file", {{"name", "  rec01.klvy "}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["saved_wav_path"], (recordings_dir() / "rec01.wav").string());
  EXPECT_EQ((*got)["saved_txt_path"], (recordings_dir() / "rec01.txt").string());
  EXPECT_EQ((*got)["transcript"], "  said this  ");
  EXPECT_EQ((*got)["raw_bytes"], klvy().size());
  EXPECT_EQ((*got)["wav_bytes"], 44 + tone.size() * 2);
  EXPECT_EQ(home.read(".kalvory/recordings/rec01.txt"), "  said this  ");

  auto upper = call("download_recorder_sd_file", {{"name", "rec02.KLVY"}});
  ASSERT_TRUE(upper);
  EXPECT_EQ((*upper)["saved_wav_path"], (recordings_dir() / "rec02.KLVY.wav").string());
  EXPECT_TRUE((*upper)["saved_txt_path"].is_null());
  auto wav = call("download_recorder_sd_file", {{"name", "a.wav"}});
  ASSERT_TRUE(wav);
  EXPECT_EQ((*wav)["saved_wav_path"], (recordings_dir() / "a.wav").string());

  // Delete: the recorder path, else the recordings path whatever its status.
  auto deleted = call("delete_recorder_sd_file", {{"name", "a.wav"}});
  ASSERT_TRUE(deleted) << deleted.error();
  recorder.script("DELETE", "/api/v1/recorder/delete", test::body_reply(404, "{}"), 1);
  recorder.script("DELETE", "/api/v1/recordings", test::body_reply(500, R"({"ok":false,"why":"busy"})"), 1);
  auto fell = call("delete_recorder_sd_file", {{"name", "rec02.KLVY"}});
  ASSERT_TRUE(fell) << fell.error();
  EXPECT_EQ((*fell)["why"], "busy");
  recorder.script("DELETE", "/api/v1/recorder/delete", test::body_reply(200, "ok!"), 1);
  auto odd = call("delete_recorder_sd_file", {{"name", "rec02.KLVY"}});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().rfind("Invalid JSON: ", 0), 0u);

  ASSERT_TRUE(call("control_recorder_device", {{"action", ""}}));
  ASSERT_TRUE(call("control_recorder_device", {{"action", "start"}}));
  EXPECT_EQ(recorder.control_actions(), (std::vector<std::string>{"", "start"}));
  auto saved = call("save_recorder_asr_config", {{"config", {{"model", "whisper-large-v3-turbo"}, {"cloud_api_key", "k"}}}});
  ASSERT_TRUE(saved);
  auto config = call("get_recorder_asr_config");
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["model"], "whisper-large-v3-turbo");
  EXPECT_EQ((*config)["has_cloud_api_key"], true);
}

}  // namespace
}  // namespace kh

/*
 * Tests how IMA-ADPCM speech clips reach the clock. split_adpcm_clip cuts clips larger than the
 * clock's buffer into equal, independently decodable parts, and push_adpcm_to_clock sends them
 * over USB (begin, sliced chunks, play) or by an HTTP post on the LAN. The USB tests cover which
 * failures in "auto" mode hand over to the LAN and which are final. They also cover the
 * clock-state check made between staging and play, the clip tags carried on each link, timing log
 * lines, and the spacing of multi-part playback. A simulated clock records every clip it accepted
 * and every command and request it received.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "audio/toolkit.h"
#include "clock_voice/speech_push.h"
#include "link/base64.h"
#include "support/link_fixtures.h"
#include "support/sim_clock_status.h"
#include "support/sim_clock_voice.h"
#include "support/ws_client.h"

namespace kh {
namespace {

using J = nlohmann::json;
using test::SimVoiceFault;
using test::SimVoiceOptions;

// A clip with real ADPCM content: a sweep whose samples move the decoder through many states.
std::string clip_of_code_bytes(std::size_t code_bytes) {
  // One sample more than twice the code bytes. IMA-ADPCM packs two samples per code byte and the
  // encoder's 4-byte header holds the first, so resizing to exactly 4 + code_bytes keeps the
  // header plus the wanted payload.
  std::vector<std::int16_t> samples(2 * code_bytes + 1);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(12000.0 * std::sin(0.0004 * static_cast<double>(i) * static_cast<double>(i % 977)));
  std::string clip = encode_ima_adpcm(samples);
  clip.resize(4 + code_bytes);
  return clip;
}

// Records a decode failure and returns an empty vector, so the caller's comparison fails instead
// of crashing.
std::vector<std::int16_t> decoded(const std::string& clip) {
  auto samples = decode_ima_adpcm(clip);
  EXPECT_TRUE(samples) << samples.error();
  return samples ? *samples : std::vector<std::int16_t>{};
}

TEST(SplitAdpcmClip, PartsAreEqualAndDecodeToTheWholeClip) {
  struct Case {
    std::size_t code_bytes;
    std::vector<std::size_t> part_code_bytes;
  };
  // The buffer holds 262140 code bytes. A clip is cut into the fewest equal parts that fit: 262141
  // bytes gives two halves, 131071 + 131070. 786428 bytes over three parts would be 262142.67
  // each, over the limit, so it becomes four parts of 196607.
  const std::vector<Case> cases = {
      {262140, {262140}},                                     // exactly the buffer: whole
      {262141, {131071, 131070}},                             // one byte over: two halves
      {3 * 262140 + 8, {196607, 196607, 196607, 196607}},     // four equal parts, not three full ones
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_bytes);
    const std::string clip = clip_of_code_bytes(c.code_bytes);
    auto parts = split_adpcm_clip(clip);
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), c.part_code_bytes.size());
    std::vector<std::int16_t> joined;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      const std::string& part = (*parts)[i];
      // Each part carries its own 4-byte header with a zero fourth byte. Decoding the parts one
      // after another gives exactly the whole clip's samples, so each header must restore the
      // decoder state at its cut.
      EXPECT_EQ(part.size() - 4, c.part_code_bytes[i]);
      EXPECT_EQ(part[3], '\0');
      auto samples = decoded(part);
      joined.insert(joined.end(), samples.begin(), samples.end());
    }
    // Comparing inside EXPECT_TRUE keeps gtest from printing hundreds of thousands of samples on a
    // failure.
    EXPECT_TRUE(joined == decoded(clip)) << "the parts decode back to the whole clip's samples";
  }
}

TEST(SplitAdpcmClip, FirstHeaderIndexIsCappedAndRecordingsAreRefused) {
  std::string clip = clip_of_code_bytes(262141);
  // Byte 2 is the header's step index; IMA-ADPCM indices run 0 to 88, so an out-of-range 120 is
  // expected to be capped in the first part.
  clip[2] = static_cast<char>(120);
  auto parts = split_adpcm_clip(clip);
  ASSERT_TRUE(parts);
  EXPECT_EQ(static_cast<unsigned char>((*parts)[0][2]), 88);

  // A clip starting with "KLVY" is refused once it needs splitting, while a short one is accepted
  // without splitting.
  std::string recording = "KLVY" + std::string(262141, '\x11');
  auto refused = split_adpcm_clip(recording);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Expected raw IMA-ADPCM with a nonempty payload");
  EXPECT_TRUE(split_adpcm_clip("KLVY" + std::string(100, '\x11'))) << "a short clip goes as it is";
}

class SpeechPush : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  test::SimClock sim;
  test::SimClockVoice voice{sim};
  // The link state lives in the scratch directory, so no test touches real device state.
  DeviceLinkState link = test::loopback_link_state(scratch.path());

  Result<CommandResult> push(const std::string& mode, const std::string& clip, std::string port = "") {
    // USB-capable modes default to the simulator's serial port; "http" mode sends an empty port.
    if (port.empty() && mode != "http") port = sim.pty_path();
    return push_adpcm_to_clock(std::chrono::steady_clock::now(), link, sim.http_url(), mode, port, clip);
  }
  Result<CommandResult> submit(const ClipTag& tag, const std::string& mode, const std::string& clip) {
    return submit_adpcm_clip(tag, std::chrono::steady_clock::now(), link, sim.http_url(), mode,
                             mode == "http" ? "" : sim.pty_path(), clip);
  }
  std::size_t lan_posts() const {
    std::size_t posts = 0;
    // The bool counts as 0 or 1, so this totals the posts to the ADPCM path only.
    for (const auto& request : sim.http_requests()) posts += request.target == kTtsAdpcmPath;
    return posts;
  }
  static std::string text_of(const Result<CommandResult>& result) {
    // Success reads "via: detail" and failure is the error text, so each case compares one string.
    return result ? result->via + ": " + result->detail : result.error();
  }
};

TEST_F(SpeechPush, UsbStagesTheClipInSlicesThenPlaysIt) {
  const std::string clip = clip_of_code_bytes(1496);
  auto pushed = push("usb", clip);
  ASSERT_TRUE(pushed) << pushed.error();
  // 1496 code bytes plus the 4-byte header give 1500 bytes, staged as chunks of 600, 600 and 300.
  EXPECT_EQ(text_of(pushed), "usb: USB ADPCM 语音已提交 (1500 B)");
  EXPECT_EQ(pushed->data->value("playing", false), true);

  auto clips = voice.played();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].bytes, clip);
  EXPECT_EQ(clips[0].begin, (J{{"action", "tts_begin"}, {"total_bytes", 1500}, {"sample_rate", 16000}}));
  EXPECT_EQ(clips[0].chunk_offsets, (std::vector<std::size_t>{0, 600, 1200}));
  EXPECT_EQ(clips[0].chunk_sizes, (std::vector<std::size_t>{600, 600, 300}));
  EXPECT_EQ(clips[0].play, (J{{"action", "tts_play"}}));
  EXPECT_EQ(lan_posts(), 0u);
}

TEST_F(SpeechPush, EmptyClipIsBegunAndPlayedWithoutChunks) {
  // An empty clip still gets a begin with total_bytes 0 and a play, but no chunk.
  auto pushed = push("usb", "");
  ASSERT_TRUE(pushed) << pushed.error();
  auto clips = voice.played();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].begin["total_bytes"], 0);
  EXPECT_TRUE(clips[0].chunk_offsets.empty());
}

TEST_F(SpeechPush, ClockRefusalsOverUsbAreFinalEvenInAuto) {
  struct Case {
    SimVoiceFault fault;
    std::string error_line;
    std::string mode;
    std::string expected;  // the error, or "via: detail" after a fallback
    std::size_t posts;
  };
  // Refusals coming from the clock itself end the push, even in "auto": a rejected begin, chunk or
  // play, a wrong chunk offset, and the error lines "tts busy" and "tts_chunk overflow". A
  // "speaker_fault" line or a silent begin instead falls back to the LAN in "auto" (996 + 4 = 1000
  // B) but is final in "usb". A silent chunk times out.
  const std::vector<Case> cases = {
      {SimVoiceFault::refuse_begin, "", "auto", "usb_hil_error:tts begin rejected", 0},
      {SimVoiceFault::refuse_chunk, "", "auto", "usb_hil_error:tts chunk rejected", 0},
      {SimVoiceFault::wrong_offset, "", "auto", "usb_hil_error:tts chunk rejected", 0},
      {SimVoiceFault::refuse_play, "", "auto", "usb_hil_error:tts play rejected", 0},
      {SimVoiceFault::error_line_chunk, "tts_chunk overflow", "auto", "usb_hil_error:tts_chunk overflow", 0},
      {SimVoiceFault::error_line_begin, "tts busy", "auto", "usb_hil_error:tts busy", 0},
      // Other USB failures hand over to the LAN in "auto" and end the push in "usb".
      {SimVoiceFault::error_line_begin, "speaker_fault", "auto", "http: 已推送 ADPCM 语音 (1000 B)", 1},
      {SimVoiceFault::silent_begin, "", "auto", "http: 已推送 ADPCM 语音 (1000 B)", 1},
      {SimVoiceFault::error_line_begin, "speaker_fault", "usb", "usb_hil_error:speaker_fault", 0},
      {SimVoiceFault::silent_chunk, "", "usb", "usb_action_timeout:", 0},
  };
  const std::string clip = clip_of_code_bytes(996);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    SimVoiceOptions options;
    options.fault = c.fault;
    if (!c.error_line.empty()) options.error_line = c.error_line;
    voice.set_options(options);
    sim.clear_records();
    const std::size_t played_before = voice.played().size();
    auto pushed = push(c.mode, clip);
    // Checked as a prefix because the timeout text goes on to name the frame.
    if (c.fault == SimVoiceFault::silent_chunk)  // the link's timeout text names the frame
      EXPECT_EQ(text_of(pushed).rfind(c.expected, 0), 0u) << text_of(pushed);
    else
      EXPECT_EQ(text_of(pushed), c.expected);
    EXPECT_EQ(lan_posts(), c.posts);
    // Each LAN post is the only play in its case, so plays and posts must match.
    EXPECT_EQ(voice.played().size() - played_before, c.posts) << "only what the clock accepted plays";
  }
}

// The clock took the play command and is playing; only its acknowledgement was lost. Posting the
// clip over the LAN now would play it a second time.
TEST_F(SpeechPush, AClipThePlayCommandReachedIsNeverPostedAgain) {
  // The clock plays the clip but never acknowledges the play command; the push reports a timeout
  // and must not post the clip again.
  SimVoiceOptions options;
  options.fault = SimVoiceFault::silent_play;
  voice.set_options(options);
  auto pushed = push("auto", clip_of_code_bytes(996));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().rfind("usb_action_timeout:", 0), 0u) << pushed.error();
  EXPECT_EQ(lan_posts(), 0u);
  EXPECT_EQ(voice.played().size(), 1u);
}

// While a staged clip waits for its turn the transaction is held, so the hub's own status reads
// wait too: the push reads the clock's state itself before the play command.
TEST_F(SpeechPush, AStagedClipDoesNotPlayOverAClockThatStartedRecording) {
  test::SimClockModel model{sim};
  struct Case {
    std::string name;
    std::function<void(test::SimClockStatus&)> change;
    std::string expected;  // "" when the clip plays
  };
  const std::vector<Case> cases = {
      {"recording", [](test::SimClockStatus& c) { c.voice_state = "RECORDING"; },
       "usb_tts_withheld: the clock is recording"},
      {"recording in lower case", [](test::SimClockStatus& c) { c.voice_state = "recording"; },
       "usb_tts_withheld: the clock is recording"},
      {"muted", [](test::SimClockStatus& c) { c.muted = true; }, "usb_tts_withheld: the clock no longer takes speech"},
      {"quiet mode", [](test::SimClockStatus& c) { c.extra_members["dark_quiet_mode"] = true; },
       "usb_tts_withheld: the clock no longer takes speech"},
      {"still idle", [](test::SimClockStatus& c) { c.clock_hhmm = "10:00"; }, ""},
  };
  for (const std::string mode : {"auto", "usb"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(mode + ": " + c.name);
      // Every case starts from an idle, unmuted clock without quiet mode, so each change acts
      // alone.
      model.update([](test::SimClockStatus& s) {
        s.voice_state = "IDLE";
        s.muted = false;
        s.extra_members.erase("dark_quiet_mode");
      });
      SimVoiceOptions options;
      // This runs after the chunks are staged and before play, so the push's own state read before
      // play is what notices the change. A recording state is matched in any case, while mute and
      // dark quiet mode withhold the clip, and in both "auto" and "usb" nothing falls back to the
      // LAN. Changing only the clock's time leaves it idle, so the clip plays.
      options.when_staged = [&] { model.update(c.change); };
      voice.set_options(options);
      sim.clear_records();
      const std::size_t played_before = voice.played().size();
      auto pushed = push(mode, clip_of_code_bytes(996));
      if (c.expected.empty()) {
        ASSERT_TRUE(pushed) << pushed.error();
        EXPECT_EQ(pushed->via, "usb");
        EXPECT_EQ(voice.played().size() - played_before, 1u);
      } else {
        EXPECT_EQ(text_of(pushed), c.expected);
        EXPECT_EQ(voice.played().size(), played_before);
        EXPECT_EQ(lan_posts(), 0u);
        for (const auto& sent : sim.mcp_commands()) EXPECT_NE(sent.command.value("action", ""), "tts_play");
      }
    }
  }
}

TEST_F(SpeechPush, UsbModeWithoutAPortPostsNothing) {
  // An empty port in "usb" mode fails at once, with no post, no fallback and no clip.
  auto pushed = push_adpcm_to_clock(std::chrono::steady_clock::now(), link, sim.http_url(), "usb", "",
                                    clip_of_code_bytes(100));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), "no_active_usb_hil_device");
  EXPECT_EQ(lan_posts(), 0u);
  EXPECT_TRUE(voice.clips().empty());
}

TEST_F(SpeechPush, LanPostCarriesTheCodecAndChecksTheAnswer) {
  const std::string clip = clip_of_code_bytes(2000);
  auto pushed = push("http", clip);
  // 2000 code bytes plus the header give 2004 B, posted with the codec header.
  EXPECT_EQ(text_of(pushed), "http: 已推送 ADPCM 语音 (2004 B)");
  auto clips = voice.played();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].bytes, clip);
  EXPECT_EQ(clips[0].headers, (std::vector<std::pair<std::string, std::string>>{{"x-audio-codec", "ima-adpcm"}}));

  SimVoiceOptions busy;
  busy.fault = SimVoiceFault::http_error;
  voice.set_options(busy);
  // A 503 answer becomes the error text and nothing more is played.
  EXPECT_EQ(text_of(push("http", clip)), "HTTP 503: speaker busy");
  EXPECT_EQ(voice.played().size(), 1u);

  // Nothing listens on the clock's address.
  auto unreachable =
      push_adpcm_to_clock(std::chrono::steady_clock::now(), link, test::refusing_url(), "http", "", clip);
  // Nothing listens at the refusing address, so the error names the path that failed.
  EXPECT_EQ(text_of(unreachable), "HTTP /api/v1/agent/tts-adpcm failed");
}

TEST_F(SpeechPush, TagsNameTheirClipOnEachLink) {
  const std::string clip = clip_of_code_bytes(700);
  // A partner clip is tagged on the LAN by the header x-partner-clip-seq. Over USB the tag goes on
  // the play command as partner_clip_seq, and the begin gets no "seq" key.
  ASSERT_TRUE(submit(ClipTag::partner_clip(42), "http", clip));
  ASSERT_TRUE(submit(ClipTag::partner_clip(43), "usb", clip));
  ASSERT_TRUE(submit(ClipTag::local_talk(7), "usb", clip));
  auto clips = voice.played();
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[0].headers, (std::vector<std::pair<std::string, std::string>>{{"x-audio-codec", "ima-adpcm"},
                                                                                {"x-partner-clip-seq", "42"}}));
  EXPECT_EQ(clips[1].play, (J{{"action", "tts_play"}, {"partner_clip_seq", 43}}));
  EXPECT_FALSE(clips[1].begin.contains("seq"));
  // A local-talk number goes on the begin, the play and every chunk. 704 bytes make two chunks of
  // at most 600.
  EXPECT_EQ(clips[2].begin["seq"], 7);
  EXPECT_EQ(clips[2].play, (J{{"action", "tts_play"}, {"seq", 7}}));
  // Every chunk of the local-talk clip carried the number too (the simulator refuses one without).
  EXPECT_EQ(clips[2].chunk_offsets.size(), 2u);
}

TEST_F(SpeechPush, TimingLinesOnlyInsideAScope) {
  const std::string clip = clip_of_code_bytes(300);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(push("usb", clip));
  // Without a VoiceTimingScope no timing line is written to stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("[Kalvory VoiceTiming]"), std::string::npos);

  testing::internal::CaptureStderr();
  {
    // Inside the scope each USB stage logs a line carrying the context's seq 31 and part 2. The
    // 304-byte clip fits in one chunk, hence "chunks=1".
    VoiceTimingScope scope(VoiceTimingContext{std::chrono::steady_clock::now(), 31, 2});
    ASSERT_TRUE(push("usb", clip));
  }
  const std::string lines = testing::internal::GetCapturedStderr();
  for (const char* stage : {"usb_ready worker_ms=", "usb_staged stage_ms=", "usb_play_requested segment_wait_ms=",
                            "usb_play_ack ack_ms="})
    EXPECT_NE(lines.find(std::string("stage=") + stage), std::string::npos) << stage << "\n" << lines;
  EXPECT_NE(lines.find("[Kalvory VoiceTiming] seq=31 part=2 event_ms="), std::string::npos) << lines;
  EXPECT_NE(lines.find("chunks=1"), std::string::npos) << lines;
}

// A clip one byte over the buffer: two parts back to back, the second played only after the
// first has had its time (about 16 s of audio).
TEST_F(SpeechPush, LongClipPartsPlayOneAfterAnother) {
  // Splits into parts of 131075 and 131074 bytes; the reported size matches the second part.
  const std::string clip = clip_of_code_bytes(262141);
  auto pushed = push("usb", clip);
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(pushed->detail, "USB ADPCM 语音已提交 (131074 B)");
  auto clips = voice.played();
  ASSERT_EQ(clips.size(), 2u);
  std::vector<std::int16_t> joined = decoded(clips[0].bytes);
  auto second = decoded(clips[1].bytes);
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_TRUE(joined == decoded(clip));
  const auto gap = clips[1].played_at - clips[0].played_at;
  // The second play waits at least the first part's play time plus 450 ms. Its begin still comes
  // before the first part ends, so staging overlaps playback.
  EXPECT_GE(gap, adpcm_play_time(clips[0].bytes.size()) + std::chrono::milliseconds(450));
  EXPECT_LT(clips[1].begun_at, clips[0].played_at + adpcm_play_time(clips[0].bytes.size()))
      << "the next part is staged while the first still plays";
}

}  // namespace
}  // namespace kh

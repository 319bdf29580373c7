/*
 * Tests moving local-talk audio between the desktop and the clock: pulling the clock's recording
 * over USB in chunks, and pushing a reply back over USB or over a LAN channel.
 * parse_local_talk_chunk is checked alone first, one reply at a time, against the recording's
 * sequence, the total fixed by the first chunk and the bytes already buffered.
 * usb_pull_local_talk_recording and push_local_talk_reply then run against SimClockVoice, which
 * holds the recording, records played clips and can be set to inject faults. The LAN fixture
 * answers channel commands through the same voice simulator, so both links leave their clips in
 * one record.
 */
#include <gtest/gtest.h>

#include "clock_voice/local_talk_audio.h"
#include "link/base64.h"
#include "support/link_fixtures.h"
#include "support/sim_clock_lan_channel.h"
#include "support/sim_clock_voice.h"

namespace kh {
namespace {

using J = nlohmann::json;
using test::SimPullFault;
using test::SimVoiceFault;
using test::SimVoiceOptions;

// Fills the bytes deterministically. Because 13 is odd, the values differ across any 256
// consecutive positions, so a byte that is dropped or misplaced during assembly changes the
// result.
std::string pcm(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + 5) & 0xFF);
  return bytes;
}

// Builds a well-formed pull reply carrying `bytes` bytes of filler as Base64; the cases below each
// break one field of it.
J chunk(std::uint64_t seq, std::uint64_t total, std::size_t offset, std::size_t bytes, bool eof) {
  return {{"ok", true}, {"seq", seq}, {"total_bytes", total}, {"offset", offset},
          {"data", base64_encode(pcm(bytes))}, {"eof", eof}};
}

TEST(LocalTalkChunk, RulesOfOneReply) {
  const std::string mismatch = "Local talk recording sequence, size or offset did not match";
  const std::string length = "Local talk recording chunk length or end flag did not match";
  struct Case {
    std::string name;
    J reply;
    std::size_t have;  // bytes already in the buffer (total then fixed at 1920)
    std::string expected;  // "last", "more" or the error
  };
  // A 960-byte chunk encodes to 1280 characters. Dropping 4 leaves 1276, which no longer matches
  // the stated length, so the length check refuses it.
  J no_offset = chunk(5, 1920, 0, 960, false);
  no_offset.erase("offset");
  J short_text = chunk(5, 1920, 0, 960, false);
  short_text["data"] = short_text["data"].get<std::string>().substr(4);
  // The text keeps the character count of a valid 40-byte tail (56) but is not Base64, so only
  // decoding can refuse it.
  J bad_base64 = chunk(5, 1000, 960, 40, true);
  bad_base64["data"] = std::string(56, '*');
  J wrong_size = chunk(5, 1000, 960, 40, true);
  // This text passes the text-length check and fails only once the decoded size is compared.
  wrong_size["data"] = base64_encode(pcm(41)).substr(0, 56);  // 56 characters of 42 bytes' text
  J string_seq = chunk(5, 1920, 0, 960, false);
  string_seq["seq"] = "5";
  J no_eof = chunk(5, 1920, 0, 960, false);
  no_eof.erase("eof");
  // The rules these cases check: the sequence must match; the total must stay within bounds
  // (384002 is over), be even (1921 is odd) and not change after the first chunk; each offset must
  // equal the bytes already buffered; eof must be set exactly on the chunk that completes the
  // total.
  const std::vector<Case> cases = {
      {"first of two", chunk(5, 1920, 0, 960, false), 0, "more"},
      {"second of two", chunk(5, 1920, 960, 960, true), 960, "last"},
      {"40-byte tail", chunk(5, 1000, 960, 40, true), 960, "last"},
      {"offset may be absent", no_offset, 0, "more"},
      {"refused with reason", J{{"ok", false}, {"error", "busy"}}, 0, "Local talk recording read failed: busy"},
      {"refused without reason", J{{"ok", false}}, 0, "Local talk recording read failed: no acknowledgement"},
      {"not an object", J::array({1}), 0, "Local talk recording read failed: no acknowledgement"},
      {"other recording", chunk(6, 1920, 0, 960, false), 0, mismatch},
      {"total too large", chunk(5, 384002, 0, 960, false), 0, mismatch},
      {"odd total", chunk(5, 1921, 0, 960, false), 0, mismatch},
      {"total changed", chunk(5, 2880, 960, 960, false), 960, mismatch},
      {"offset not at the end", chunk(5, 1920, 0, 960, true), 960, mismatch},
      {"eof too early", chunk(5, 1920, 0, 960, true), 0, length},
      {"eof missing on the last", chunk(5, 1920, 960, 960, false), 960, length},
      {"text too short", short_text, 0, length},
      {"bad base64", bad_base64, 960, "Invalid local talk PCM Base64"},
      {"decoded size", wrong_size, 960, "Local talk PCM size did not match"},
      {"seq as text", string_seq, 0, "Invalid local talk recording reply: invalid type for `seq`: \"5\""},
      {"eof missing", no_eof, 0, "Invalid local talk recording reply: missing field `eof`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = pcm(c.have);
    std::optional<std::uint64_t> total;
    // The total the first chunk fixed: the tail cases belong to a recording of 1000 bytes.
    if (c.have > 0) total = c.reply.value("total_bytes", 0) == 1000 ? 1000 : 1920;
    // The result is true for the last chunk and false when more are to come. A success must also
    // have fixed the total and appended to the buffer.
    auto parsed = parse_local_talk_chunk(c.reply, 5, total, buffer);
    const std::string got = parsed ? (*parsed ? "last" : "more") : parsed.error();
    EXPECT_EQ(got, c.expected);
    if (parsed) {
      EXPECT_TRUE(total.has_value());
      EXPECT_GT(buffer.size(), c.have);
    } else {
      EXPECT_EQ(buffer.size(), c.have) << "nothing is appended from a bad reply";
    }
  }
}

// Each test gets a scratch directory for the loopback link state and a single simulated clock
// whose voice simulator answers pulls and records played clips.
class LocalTalkAudio : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  test::SimClock sim;
  test::SimClockVoice voice{sim};
  DeviceLinkState link = test::loopback_link_state(scratch.path());

  // Loads the clip the simulated clock hands out under sequence 9, with an optional fault in its
  // pull replies. The tests pull with that same 9.
  void hold_recording(const std::string& recording, SimPullFault fault = SimPullFault::none) {
    SimVoiceOptions options;
    options.recording = recording;
    options.recording_seq = 9;
    options.pull_fault = fault;
    voice.set_options(options);
  }
};

TEST_F(LocalTalkAudio, UsbPullAssemblesTheRecording) {
  // At (size + 959) / 960 pulls, sizes 1920, 1000 and 2 take two, two and one pulls. Each pull
  // asks for at most 960 bytes from the offset reached so far, starting at 0.
  for (std::size_t size : {std::size_t(1920), std::size_t(1000), std::size_t(2)}) {
    SCOPED_TRACE(size);
    const std::string recording = pcm(size);
    hold_recording(recording);
    // The pull log grows across loop rounds, so only the pulls after `before` belong to this size.
    const std::size_t before = voice.pulls().size();
    auto pulled = usb_pull_local_talk_recording(link, sim.pty_path(), 9);
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(*pulled, recording);
    auto pulls = voice.pulls();
    ASSERT_EQ(pulls.size() - before, (size + 959) / 960);
    EXPECT_EQ(pulls[before], (J{{"action", "local_talk_pull"}, {"seq", 9}, {"offset", 0}, {"max_bytes", 960}}));
    if (size > 960) EXPECT_EQ(pulls.back()["offset"], 960);
  }
}

TEST_F(LocalTalkAudio, UsbPullFailures) {
  struct Case {
    SimPullFault fault;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {SimPullFault::refuse, "Local talk recording read failed: busy"},
      {SimPullFault::refuse_without_reason, "Local talk recording read failed: no acknowledgement"},
      {SimPullFault::wrong_seq, "Local talk recording sequence, size or offset did not match"},
      {SimPullFault::odd_total, "Local talk recording sequence, size or offset did not match"},
      {SimPullFault::silent, "usb_action_timeout:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    hold_recording(pcm(1920), c.fault);
    auto pulled = usb_pull_local_talk_recording(link, sim.pty_path(), 9);
    ASSERT_FALSE(pulled);
    // A silent clock ends in a timeout whose text begins with usb_action_timeout:, so only that
    // prefix is compared.
    if (c.fault == SimPullFault::silent)
      EXPECT_EQ(pulled.error().rfind(c.expected, 0), 0u) << pulled.error();
    else
      EXPECT_EQ(pulled.error(), c.expected);
  }
  // A pull that cannot finish in its time ends with the transfer's own text.
  SimVoiceOptions slow;
  slow.recording = pcm(9600);
  slow.recording_seq = 9;
  slow.pull_delay_ms = 100;
  voice.set_options(slow);
  // The last argument is the time allowed for the whole transfer. Zero cannot cover even one pull
  // delayed by 100 ms.
  auto late = usb_pull_local_talk_recording(link, sim.pty_path(), 9, std::chrono::milliseconds(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "USB local talk recording transfer timed out");
}

// Over USB, the 2500-byte reply goes in four 600-byte slices and a final 100-byte slice, all under
// sequence 9, followed by a single tts_play.
TEST_F(LocalTalkAudio, UsbReplyGoesInTaggedSlices) {
  const std::string reply = pcm(2500);
  auto pushed = push_local_talk_reply(link, LocalTalkUsb{sim.pty_path()}, 9, reply);
  ASSERT_TRUE(pushed) << pushed.error();
  auto clips = voice.played();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].bytes, reply);
  EXPECT_EQ(clips[0].chunk_sizes, (std::vector<std::size_t>{600, 600, 600, 600, 100}));
  EXPECT_EQ(clips[0].seq, 9u);
  EXPECT_EQ(clips[0].play, (J{{"action", "tts_play"}, {"seq", 9}}));

  // A refusal is final: the turn is never posted over the LAN from here.
  SimVoiceOptions refuse;
  refuse.fault = SimVoiceFault::refuse_play;
  voice.set_options(refuse);
  auto refused = push_local_talk_reply(link, LocalTalkUsb{sim.pty_path()}, 9, reply);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "usb_hil_error:tts play rejected");
  for (const auto& request : sim.http_requests()) EXPECT_NE(request.target, "/api/v1/agent/tts-adpcm");
}

class LocalTalkLan : public LocalTalkAudio {
 protected:
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string challenge = "00112233445566778899aabbccddeeff";
  test::SimClockLanChannel channel{key, challenge};
  LocalTalkLan() {
    // Every LAN channel command goes to the voice simulator; a command it does not handle is
    // answered with an unknown_action refusal.
    channel.set_responder([this](const J& command) {
      return voice.lan_command(command).value_or(J{{"ok", false}, {"error", "unknown_action"}});
    });
  }
  ClockLanTarget target() const { return {channel.base_url(), key, challenge, false}; }
};

// Over the LAN, the same 2500 bytes are announced by a tts_begin carrying the total and a 16000
// sample rate. They then go as slices at offsets 0, 1200 and 2400, the last one 100 bytes long.
TEST_F(LocalTalkLan, ReplyGoesInSlicesOf1200) {
  const std::string reply = pcm(2500);
  auto pushed = push_local_talk_reply(link, target(), 9, reply);
  ASSERT_TRUE(pushed) << pushed.error();
  auto clips = voice.played();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].via, "lan-channel");
  EXPECT_EQ(clips[0].bytes, reply);
  EXPECT_EQ(clips[0].chunk_offsets, (std::vector<std::size_t>{0, 1200, 2400}));
  EXPECT_EQ(clips[0].begin, (J{{"action", "tts_begin"}, {"seq", 9}, {"total_bytes", 2500}, {"sample_rate", 16000}}));
}

// Any refusal stops the push before playback, so no clip is recorded as played. A segment at the
// wrong offset is reported the same way as a refused segment.
TEST_F(LocalTalkLan, RefusalsEndTheTransfer) {
  const std::vector<std::pair<SimVoiceFault, std::string>> cases = {
      {SimVoiceFault::refuse_begin, "Clock LAN audio buffer rejected the reply"},
      {SimVoiceFault::refuse_chunk, "Clock LAN audio buffer rejected a reply segment"},
      {SimVoiceFault::wrong_offset, "Clock LAN audio buffer rejected a reply segment"},
      {SimVoiceFault::refuse_play, "Clock LAN audio playback was rejected"},
  };
  for (const auto& [fault, expected] : cases) {
    SCOPED_TRACE(expected);
    SimVoiceOptions options;
    options.fault = fault;
    voice.set_options(options);
    auto pushed = push_local_talk_reply(link, target(), 9, pcm(2500));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), expected);
  }
  EXPECT_TRUE(voice.played().empty());
}

TEST_F(LocalTalkLan, SizesAndSequenceAreCheckedBeforeAnythingIsSent) {
  struct Case {
    LocalTalkLink link;
    std::uint64_t seq;
    std::size_t size;
    std::string expected;
  };
  const std::string usb_size = "The local talk reply does not fit in the clock's clip buffer";
  const std::string lan_size = "Invalid local talk recording sequence or reply size";
  // Both links refuse 4 bytes, refuse 262145 bytes (one over 262144) and refuse sequence 0. Over
  // USB, a port of only spaces is refused like a missing one.
  const std::vector<Case> cases = {
      {LocalTalkUsb{sim.pty_path()}, 9, 4, usb_size},
      {LocalTalkUsb{sim.pty_path()}, 9, 262145, usb_size},
      {LocalTalkUsb{"  "}, 9, 100, "Local talk requires a USB port and recording sequence"},
      {LocalTalkUsb{sim.pty_path()}, 0, 100, "Local talk requires a USB port and recording sequence"},
      {target(), 9, 4, lan_size},
      {target(), 9, 262145, lan_size},
      {target(), 0, 100, lan_size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto pushed = push_local_talk_reply(link, c.link, c.seq, pcm(c.size));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), c.expected);
  }
  // The checks run before any I/O, so no clip, channel command or serial frame is recorded.
  EXPECT_TRUE(voice.clips().empty());
  EXPECT_TRUE(channel.commands().empty());
  EXPECT_TRUE(sim.serial_frames().empty());
}

}  // namespace
}  // namespace kh

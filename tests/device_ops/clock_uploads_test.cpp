/*
 * Checks the four chunked transfers to the simulated clock (rich card, custom avatar, signature
 * sound and custom voice): their begin, chunk and commit steps over USB, the one-shot form for
 * small sound clips, the LAN fallback and its headers, refusals at each step, and how an avatar
 * upload updates the character store and the persona. send() maps a kind to its upload call.
 * SimClockDevices records each completed upload with its transport, bytes, chunk offsets and begin
 * and commit commands, so a refused transfer leaves no record.
 */
#include <gtest/gtest.h>

#include <future>

#include "state/commands.h"
#include "core/builtin_characters.h"
#include "core/character_store.h"
#include "core/text.h"
#include "device_ops/clock_audio_ops.h"
#include "device_ops/clock_pictures.h"
#include "link/base64.h"
#include "support/live_clock.h"
#include "support/sim_clock_uploads.h"
#include "app/registry.h"

namespace kh {
namespace {

using J = nlohmann::json;
using test::SimReply;
using test::SimSerialRequest;
using test::SimUpload;

// A deterministic pattern whose bytes differ by position, so misplaced slices fail the comparison.
// For example, byte 0 is 3 and byte 2 is 17.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return bytes;
}

std::vector<std::uint8_t> as_vector(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }

class ClockUploads : public ::testing::Test, protected test::LiveClock {
 protected:
  test::SimClockDevices devices{sim};

  // A pseudo-terminal with nothing that answers behind it.
  test::SimClock silent;
  ClockUploads() {
    silent.on_serial("PING", [](const SimSerialRequest&) -> SimReply { return {}; });
  }
  void use_silent_port_in_auto() {
    use("auto");
    state->settings.write([&](DesktopSettings& s) { s.preferred_usb_port = silent.pty_path(); });
  }

  // Each of the four transfers, by kind.
  Result<CommandResult> send(const std::string& kind, const std::string& bytes) {
    // The card is 308 by 148 with a title, the avatar has only a name, the signature sound is not
    // activated, and the voice text is padded to show it gets trimmed.
    if (kind == "card") return push_rich_card(*state, {as_vector(bytes), 308, 148, "claude: done"});
    if (kind == "avatar") return upload_custom_avatar(*state, {as_vector(bytes), "Pixel", {}, {}, {}, {}});
    if (kind == "sig_sound") return upload_signature_sound(*state, settings(), bytes, false);
    return upload_custom_voice(*state, settings(), bytes, "zh_cn", "  Well done  ");
  }
  CommandReply call(const std::string& name, J args) {
    static const auto table = build_command_table();
    std::promise<CommandReply> answer;
    EXPECT_TRUE(dispatch_command(*table, state, name, CommandPayload{std::move(args)},
                                 [&](CommandReply reply) { answer.set_value(std::move(reply)); }));
    return answer.get_future().get();
  }
  std::vector<std::pair<std::string, std::string>> headers_of_last() { return devices.uploads().back().headers; }
  // Headers of the first recorded upload of this kind, or an empty list if none was recorded.
  std::vector<std::pair<std::string, std::string>> headers_of(const std::string& kind) {
    for (const auto& upload : devices.uploads())
      if (upload.kind == kind) return upload.headers;
    return {};
  }
};

// One kind's expected USB transfer: its slice offsets, and its begin and commit commands with
// action and content_seq removed.
struct TransferCase {
  std::string kind;
  std::size_t size;
  std::vector<std::size_t> offsets;
  J begin;   // the begin command without "action"
  J commit;  // the commit command without "action"
  std::string detail;
};

TEST_F(ClockUploads, EachTransferGoesOverUsbInItsSlices) {
  // Slice sizes differ by kind: 600 bytes for cards, 384 for avatars and 512 for both sound
  // uploads. 513 voice bytes therefore take two slices, the second a single byte. The voice
  // language zh_cn is sent as zh-CN and the text trimmed.
  const std::vector<TransferCase> cases = {
      {"card", 1300, {0, 600, 1200},
       {{"session_id", "default"}, {"width", 308}, {"height", 148}, {"rle_bytes", 1300}}, J::object(),
       "USB 富卡片已分片上屏 (1300 B RLE)"},
      {"avatar", 800, {0, 384, 768}, {{"width", 88}, {"height", 88}, {"rle_bytes", 800}}, {{"avatar_name", "Pixel"}},
       "USB 自定义卡通形象已同步 (88×88, 800 B RLE)"},
      {"sig_sound", 1100, {0, 512, 1024}, {{"total_bytes", 1100}, {"sample_rate", 16000}, {"activate", false}},
       {{"activate", false}}, "USB sig_sound_begin/chunk/commit OK (1100 B)"},
      {"custom_voice", 513, {0, 512},
       {{"voice_lang", "zh-CN"}, {"poetic_text", "Well done"}, {"total_bytes", 513}, {"sample_rate", 16000}},
       {{"voice_lang", "zh-CN"}, {"poetic_text", "Well done"}}, "USB custom_voice_begin/chunk/commit (zh-CN) OK (513 B)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string bytes = pattern(c.size);
    auto done = send(c.kind, bytes);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->via, "usb");
    EXPECT_EQ(done->detail, c.detail);
    const SimUpload upload = devices.uploads().back();
    EXPECT_EQ(upload.kind, c.kind);
    EXPECT_EQ(upload.via, "usb");
    EXPECT_EQ(upload.bytes, bytes);
    EXPECT_EQ(upload.chunk_offsets, c.offsets);
    J begin = upload.begin;
    begin.erase("action");
    begin.erase("content_seq");  // the time, checked below
    EXPECT_EQ(begin, c.begin);
    J commit = upload.commit;
    commit.erase("action");
    commit.erase("content_seq");
    EXPECT_EQ(commit, c.commit);
  }
  const SimUpload card = devices.uploads().front();
  EXPECT_EQ(card.begin["content_seq"], card.commit["content_seq"]);
  // content_seq is a time value above 1.7e9, and the same number ties begin to commit.
  EXPECT_GT(card.begin["content_seq"].get<std::uint64_t>(), 1'700'000'000u);
  EXPECT_EQ(sim.http_requests().size(), 0u) << "mode usb makes no LAN request";
}

TEST_F(ClockUploads, EachTransferFallsBackToTheLanWhenTheUsbPortIsSilent) {
  use_silent_port_in_auto();
  for (const std::string kind : {"card", "avatar", "sig_sound", "custom_voice"}) {
    SCOPED_TRACE(kind);
    // The same 700 bytes reach the clock over the LAN for every kind, since the USB leg finds no
    // device.
    auto done = send(kind, pattern(700));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->via, "http");
    EXPECT_EQ(devices.uploads().back().via, "http");
    EXPECT_EQ(devices.uploads().back().bytes, pattern(700));
  }
  const auto card = headers_of("card");
  // The card's LAN upload carries exactly two headers: the session id first, then the content
  // sequence.
  ASSERT_EQ(card.size(), 2u);
  EXPECT_EQ(card[0], (std::pair<std::string, std::string>{"x-session-id", "default"}));
  EXPECT_EQ(card[1].first, "x-content-seq");
  EXPECT_EQ(headers_of("sig_sound"),
            (std::vector<std::pair<std::string, std::string>>{{"x-activate", "false"}, {"x-audio-codec", "ima-adpcm"}}));
  for (const auto& u : devices.uploads()) EXPECT_NE(u.via, "usb");
  EXPECT_EQ(mcp_count("card_begin"), 0u);

  // The LAN details.
  auto card_result = send("card", pattern(10));
  EXPECT_EQ(card_result->detail, "富卡片已上屏 (308x148, 10 B RLE)");
  auto voice = send("custom_voice", pattern(10));
  EXPECT_EQ(voice->detail, "HTTP custom-voice (zh-CN) uploaded (10 B)");

  // A LAN that fails too: the fixed texts, or for the sound uploads the poster's own.
  sim.on_http("POST", "/api/v1/agent/rich-card", [](const test::ServedRequest&) {
    return test::ServedResponse{500, "text/plain", "broken"};
  });
  sim.on_http("POST", "/api/v1/device/signature-sound", [](const test::ServedRequest&) {
    return test::ServedResponse{500, "text/plain", "broken"};
  });
  EXPECT_EQ(send("card", pattern(10)).error(), "HTTP /api/v1/agent/rich-card failed");
  // The signature-sound failure keeps the HTTP status and body, while the card gets a fixed text.
  EXPECT_EQ(send("sig_sound", pattern(10)).error(), "HTTP 500: broken");
}

TEST_F(ClockUploads, AvatarAndVoiceHeadersCarryOnlyPlainText) {
  use("http");
  struct Case {
    std::string name;
    std::string expected_header;
  };
  // A plain ASCII name goes into x-avatar-name as is. Chinese characters, CR LF or a tab give the
  // fallback custom, while the base64 header always carries the trimmed name. The avatar size is
  // always sent as 88 by 88.
  for (const Case& c : std::vector<Case>{{"Pixel Cat", "Pixel Cat"}, {"小猫", "custom"},
                                         {"Evil\r\nX-Admin: 1", "custom"}, {"Tab\there", "custom"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(upload_custom_avatar(*state, {as_vector("rle"), c.name, {}, {}, {}, {}}).ok());
    const auto headers = headers_of_last();
    ASSERT_EQ(headers.size(), 4u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"x-avatar-name", c.expected_header}));
    EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"x-avatar-name-b64", base64_encode(trim(c.name))}));
    EXPECT_EQ(headers[2], (std::pair<std::string, std::string>{"x-avatar-width", "88"}));
    EXPECT_EQ(headers[3], (std::pair<std::string, std::string>{"x-avatar-height", "88"}));
  }

  struct VoiceCase {
    std::string text;
    bool plain_header;
  };
  // The plain x-poetic-text header is added only for single-line ASCII text. Multi-line, non-ASCII
  // and empty texts travel only as base64.
  for (const VoiceCase& c : std::vector<VoiceCase>{{"Task done", true}, {"line one\nline two", false},
                                                   {"做完了", false}, {"", false}}) {
    SCOPED_TRACE(c.text);
    auto done = upload_custom_voice(*state, settings(), pattern(64), "fr", c.text);
    ASSERT_TRUE(done.ok()) << done.error();
    std::vector<std::pair<std::string, std::string>> expected = {
        {"x-voice-lang", "fr"}, {"x-audio-codec", "ima-adpcm"}, {"x-poetic-text-b64", base64_encode(c.text)}};
    if (c.plain_header) expected.emplace_back("x-poetic-text", c.text);
    EXPECT_EQ(headers_of_last(), expected);
  }
}

TEST_F(ClockUploads, CardBeginFailureFallsBackToANotifyWithATitle) {
  // The card's begin step is answered with a HIL error, so a titled card falls back to a notify
  // whose message is the title.
  sim.on_serial("MCP:card_begin", [](const SimSerialRequest&) -> SimReply { return {test::sim_hil_err("busy")}; });
  auto done = push_rich_card(*state, {as_vector(pattern(900)), 308, 148, "claude: tests pass"});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->via, "usb-v1-fallback");
  EXPECT_EQ(done->detail, "USB 已回退 B64_MCP notify 推送摘要");
  ASSERT_EQ(mcp_count("notify"), 1u);
  EXPECT_EQ(sim.mcp_commands().back().command, (J{{"action", "notify"}, {"message", "claude: tests pass"}}));

  // Without a title there is nothing to fall back to, and the begin's own text is dropped.
  sim.clear_records();
  // Without a title the error is a fixed text, and the clock's busy is not passed on.
  EXPECT_EQ(push_rich_card(*state, {as_vector(pattern(900)), 308, 148, ""}).error(), "USB card_begin failed");
  EXPECT_EQ(mcp_count("notify"), 0u);

  // A later step fails with its own text.
  sim.on_serial("MCP:card_begin", [](const SimSerialRequest& r) -> SimReply {
    return {test::sim_ack(r.action, R"({"ok":true})")};
  });
  // Once begin succeeds, a chunk error surfaces as usb_hil_error: followed by the clock's text.
  sim.on_serial("MCP:card_chunk", [](const SimSerialRequest&) -> SimReply { return {test::sim_hil_err("full")}; });
  EXPECT_EQ(push_rich_card(*state, {as_vector(pattern(900)), 308, 148, "x"}).error(), "usb_hil_error:full");
}

TEST_F(ClockUploads, AvatarIsStoredFirstAndThePersonaFollowsOnlyASuccess) {
  // Empty RLE is rejected before the store is touched, so no characters event goes out.
  EXPECT_EQ(upload_custom_avatar(*state, {{}, "Pixel", {}, {}, {}, {}}).error(), "Custom avatar RLE bytes are empty");
  EXPECT_TRUE(events.payloads("glint://characters").empty());

  // Name, greeting and voice are trimmed, and rate 50 is raised to the minimum 90. The RLE bytes
  // are stored base64-encoded, and the preview is stored as given.
  auto done = call("upload_custom_avatar", {{"rleBytes", {1, 2, 3}}, {"avatarName", "  Pixel  "}, {"greeting", " Hi "},
                                            {"pngB64", "iVBO"}, {"ttsVoice", " alto "}, {"ttsRate", 50}});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ((*done)["via"], "usb");
  CharacterStore store = character_store_snapshot(*state);
  EXPECT_EQ(store.active_avatar_id, "custom");
  const CharacterProfile* custom = find_character_profile(store.profiles, "custom");
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->nickname, "Pixel");
  EXPECT_EQ(custom->greeting, "Hi");
  EXPECT_EQ(custom->tts_voice, "alto");
  EXPECT_EQ(custom->tts_rate, 90u);
  EXPECT_EQ(custom->custom_png_b64, std::optional<std::string>("iVBO"));
  EXPECT_EQ(custom->custom_rle_b64, std::optional<std::string>(base64_encode(std::string("\x01\x02\x03", 3))));
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "characters.json"));
  EXPECT_EQ(events.payloads("glint://characters").size(), 1u);
  ASSERT_EQ(mcp_count("set_persona"), 1u);
  const J persona = sim.mcp_commands().back().command;
  EXPECT_EQ(persona["avatar_id"], "custom");
  EXPECT_EQ(persona["avatar_name"], "Pixel");
  EXPECT_EQ(persona["avatar_greeting"], "Hi");
  EXPECT_EQ(model.status().avatar_id, "custom");

  // A blank name takes the built-in one; a blank preview keeps the stored one; rates are clamped.
  sim.on_serial("MCP:avatar_commit", [](const SimSerialRequest&) -> SimReply { return {test::sim_hil_err("flash")}; });
  // The rate of 1000 is lowered to the maximum 320, and the commit refusal fails the upload after
  // the store was already updated.
  auto failed = upload_custom_avatar(*state, {as_vector("rle"), "   ", {}, std::string("  "), {}, 1000});
  EXPECT_EQ(failed.error(), "usb_hil_error:flash");
  store = character_store_snapshot(*state);
  custom = find_character_profile(store.profiles, "custom");
  EXPECT_EQ(custom->nickname, builtin_character_profile("custom", "en").nickname);
  EXPECT_EQ(custom->custom_png_b64, std::optional<std::string>("iVBO"));
  EXPECT_EQ(custom->tts_rate, 320u);
  EXPECT_EQ(events.payloads("glint://characters").size(), 2u) << "the store is announced even when the upload fails";
  EXPECT_EQ(mcp_count("set_persona"), 1u) << "no persona after a failed upload";
}

// A step the clock answers with {"ok": false} fails the transfer with the clock's own text, for
// every transfer; nothing after the refused step is sent.
TEST_F(ClockUploads, EveryTransferFailsOnARefusedStep) {
  struct Refusal {
    J reply;
    std::string error;  // "{x}" stands for the transfer's prefix
  };
  const std::vector<Refusal> refusals = {{{{"ok", false}, {"error", "flash full"}}, "flash full"},
                                         {{{"ok", false}}, "{x}_{step}_failed"}};
  for (const std::string kind : {"card", "avatar", "sig_sound", "custom_voice"}) {
    for (const std::string step : {"chunk", "commit"}) {
      for (const auto& refusal : refusals) {
        SCOPED_TRACE(kind + " " + step + " " + refusal.reply.dump());
        sim.clear_records();
        test::SimDeviceOptions options;
        // A step is keyed as kind_step, for example card_chunk, and the simulator answers that
        // step with this reply.
        options.refused_steps[kind + "_" + step] = refusal.reply;
        devices.set_options(options);
        const std::size_t uploads = devices.uploads().size();
        const std::size_t personas = mcp_count("set_persona");
        auto done = send(kind, pattern(1100));
        std::string expected = refusal.error;
        // A refusal without text names the transfer and step, for example avatar_commit_failed.
        if (expected == "{x}_{step}_failed") expected = kind + "_" + step + "_failed";
        EXPECT_EQ(done.error(), expected);
        if (step == "chunk") EXPECT_EQ(mcp_count(kind + "_commit"), 0u);
        EXPECT_EQ(mcp_count("set_persona"), personas) << "the clock kept its picture: no persona switch";
        // A refused transfer is not recorded as an upload.
        EXPECT_EQ(devices.uploads().size(), uploads);
        EXPECT_TRUE(sim.http_requests().empty()) << "mode usb makes no LAN request";
      }
    }
  }
}

TEST_F(ClockUploads, ARefusedCardBeginTakesTheNotifyFallback) {
  test::SimDeviceOptions options;
  options.refused_steps["card_begin"] = J{{"ok", false}, {"error", "cards off"}};
  devices.set_options(options);
  auto done = push_rich_card(*state, {as_vector(pattern(900)), 308, 148, "claude: tests pass"});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->via, "usb-v1-fallback");
  EXPECT_EQ(mcp_count("card_chunk"), 0u);
  EXPECT_EQ(mcp_count("notify"), 1u);
  // A refused notify leaves no fallback.
  sim.on_mcp("notify", [](const J&) { return J{{"ok", false}}; });
  // When the notify fallback is refused too, the card fails with the begin's fixed text.
  EXPECT_EQ(push_rich_card(*state, {as_vector(pattern(900)), 308, 148, "claude: tests pass"}).error(),
            "USB card_begin failed");
}

TEST_F(ClockUploads, AnAvatarTheClockRefusesOverTheLanSwitchesNoPersona) {
  use("http");
  sim.on_http("POST", "/api/v1/agent/custom-avatar", [](const test::ServedRequest&) {
    return test::ServedResponse{200, "application/json", R"({"ok":false,"error":"bad image"})"};
  });
  // A 200 reply whose JSON says ok false is still a failure, with the clock's error appended when
  // it gives one.
  EXPECT_EQ(upload_custom_avatar(*state, {as_vector(pattern(300)), "Pixel", {}, {}, {}, {}}).error(),
            "HTTP /api/v1/agent/custom-avatar failed: bad image");
  EXPECT_EQ(mcp_count("set_persona"), 0u);
  sim.on_http("POST", "/api/v1/agent/rich-card", [](const test::ServedRequest&) {
    return test::ServedResponse{200, "application/json", R"({"ok":false})"};
  });
  EXPECT_EQ(push_rich_card(*state, {as_vector(pattern(300)), 308, 148, ""}).error(),
            "HTTP /api/v1/agent/rich-card failed");
}

TEST_F(ClockUploads, SmallSoundClipsTryTheOneShotFormFirst) {
  auto done = upload_signature_sound(*state, settings(), pattern(512), true);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->detail, "USB sig_sound_upload OK (512 B)");
  SimUpload upload = devices.uploads().back();
  EXPECT_EQ(upload.via, "usb-one-shot");
  // The one-shot command carries the whole clip as base64 at offset 0 and commits and activates it
  // in the same step.
  EXPECT_EQ(upload.begin, (J{{"action", "sig_sound_upload"}, {"offset", 0}, {"total_bytes", 512},
                             {"data", base64_encode(pattern(512))}, {"commit", true}, {"activate", true}}));
  done = upload_custom_voice(*state, settings(), pattern(100), "ja", "hello");
  EXPECT_EQ(done->detail, "USB custom_voice_upload (ja) OK (100 B)");
  // The one-shot voice command leaves out poetic_text.
  EXPECT_FALSE(devices.uploads().back().begin.contains("poetic_text"));

  // Firmware without the one-shot command answers with an error line naming it unknown.
  test::SimDeviceOptions old_firmware;
  old_firmware.one_shot_uploads = false;
  devices.set_options(old_firmware);
  done = upload_signature_sound(*state, settings(), pattern(300), false);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->detail, "USB sig_sound_begin/chunk/commit OK (300 B)");
  EXPECT_EQ(devices.uploads().back().via, "usb");
  EXPECT_EQ(devices.uploads().back().bytes, pattern(300));
}

TEST_F(ClockUploads, OneShotRefusalsAndStepRefusals) {
  struct Case {
    J one_shot_reply;
    std::string expected;  // "" when the clip goes on through begin, chunk and commit
  };
  // A refusal naming an unsupported or not-found action, in any letter case, makes the clip go on
  // through begin, chunk and commit. Any other refusal is final, and a non-text error counts as
  // having no text.
  const std::vector<Case> cases = {
      {{{"ok", false}, {"error", "Unsupported action"}}, ""},
      {{{"ok", false}, {"error", "action_NOT_FOUND"}}, ""},
      {{{"ok", false}, {"error", "flash busy"}}, "flash busy"},
      {{{"ok", false}}, "sig_sound_upload_failed"},
      {{{"ok", false}, {"error", 7}}, "sig_sound_upload_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.one_shot_reply.dump());
    sim.on_serial("MCP:sig_sound_upload", [&](const SimSerialRequest& r) -> SimReply {
      return {test::sim_ack(r.action, c.one_shot_reply.dump())};
    });
    auto done = upload_signature_sound(*state, settings(), pattern(40), true);
    if (c.expected.empty()) {
      ASSERT_TRUE(done.ok()) << done.error();
      EXPECT_EQ(done->detail, "USB sig_sound_begin/chunk/commit OK (40 B)");
    } else {
      EXPECT_EQ(done.error(), c.expected);
    }
  }
  // For the voice, a chunk refusal without text and a commit refusal with text end the transfer,
  // as in the chunked cases above.
  sim.on_mcp("custom_voice_chunk", [](const J&) { return J{{"ok", false}}; });
  EXPECT_EQ(upload_custom_voice(*state, settings(), pattern(600), "en", "x").error(), "custom_voice_chunk_failed");
  sim.on_mcp("custom_voice_commit", [](const J&) { return J{{"ok", false}, {"error", "no space"}}; });
  sim.on_mcp("custom_voice_chunk", [](const J&) { return J{{"ok", true}}; });
  EXPECT_EQ(upload_custom_voice(*state, settings(), pattern(600), "en", "x").error(), "no space");
}

TEST_F(ClockUploads, SoundClipSizesAreCheckedBeforeAnythingIsSent) {
  struct Case {
    bool voice;
    std::size_t size;
    std::string error;
  };
  // Signature clips take 4 to 16384 bytes and voice clips 4 to 32768. A size outside either range
  // is refused with no serial frame sent.
  const std::vector<Case> cases = {
      {false, 3, "Invalid signature ADPCM size: 3 B (allowed 4..=16384 B)"},
      {false, 4, ""},
      {false, 16384, ""},
      {false, 16385, "Invalid signature ADPCM size: 16385 B (allowed 4..=16384 B)"},
      {true, 3, "Invalid custom voice ADPCM size: 3 B (allowed 4..=32768 B)"},
      {true, 32768, ""},
      {true, 32769, "Invalid custom voice ADPCM size: 32769 B (allowed 4..=32768 B)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    sim.clear_records();
    auto done = c.voice ? upload_custom_voice(*state, settings(), pattern(c.size), "en", "ok")
                        : upload_signature_sound(*state, settings(), pattern(c.size), true);
    if (c.error.empty()) {
      EXPECT_TRUE(done.ok()) << done.error();
    } else {
      EXPECT_EQ(done.error(), c.error);
      EXPECT_TRUE(sim.serial_frames().empty());
    }
  }
}

TEST(DeviceLacksAction, ReadsOnlyATextError) {
  // Only a text error naming an unknown, unsupported or not_found action counts as a missing
  // action. The words not found, a numeric error, a bare refusal and a non-object reply do not.
  const std::vector<std::pair<J, bool>> cases = {
      {{{"ok", false}, {"error", "UNKNOWN_ACTION"}}, true}, {{{"error", "unsupported"}}, true},
      {{{"error", "route not_found"}}, true},               {{{"error", "not found"}}, false},
      {{{"error", 404}}, false},                             {{{"ok", false}}, false},
      {J("unknown"), false},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(device_lacks_action(reply), expected) << reply.dump();
}

}  // namespace
}  // namespace kh

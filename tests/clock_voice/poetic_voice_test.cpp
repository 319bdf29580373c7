/*
 * Tests preparing and sending the clock's completion ("poetic") voice, and the commands that
 * upload a custom voice or a signature sound. sync_poetic_voice is called directly with the
 * fixture's state, settings and a config snapshot. It either renders and uploads a clip, answers
 * from an on-disk cache, or, for a connected clock on new enough firmware with a built-in voice
 * and phrase, switches the clock to its flash voice through a configuration change. A second
 * simulated clock that answers PING with an empty reply stands in for an unplugged USB clock.
 * FileSizeLimit caps file sizes to force cache writes to be cut short. firmware_at_least is
 * checked alone first.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <future>

#include "state/commands.h"
#include "clock_voice/poetic_voice_sync.h"
#include "clock_voice/sound_assets.h"
#include "core/clock_identity.h"
#include "device_config/device_config_store.h"
#include "speech/completion_clips.h"
#include "speech/system_voice.h"
#include "link/base64.h"
#include "support/live_clock.h"
#include "support/sim_clock_config.h"
#include "support/sim_clock_uploads.h"
#include "app/registry.h"

namespace kh {
namespace {

using J = nlohmann::json;
namespace fs = std::filesystem;

TEST(FirmwareGate, LenientVersionsAgainstARequiredTriple) {
  struct Case {
    std::string version;
    unsigned major, minor, patch;
    bool passes;
  };
  // Versions may carry one leading v or V, surrounding spaces, and a prerelease or build suffix. A
  // higher earlier part decides, so 2.5 and 3 pass against 2.4.1, while 2.4 and 2.4.0 fail. A
  // fourth part is ignored, and a leading + or a doubled v fails. An overlong major part fails
  // even against 1.0.0.
  const std::vector<Case> cases = {
      {"2.4.1", 2, 4, 1, true},  {"v2.4.1", 2, 4, 1, true},  {" V2.4.1 ", 2, 4, 1, true}, {"2.4.1-beta", 2, 4, 1, true},
      {"2.4.1+7", 2, 4, 1, true}, {"2.4.1-rc.2", 2, 4, 1, true}, {"2.5", 2, 4, 1, true},    {"3", 2, 4, 1, true},
      {"2.4", 2, 4, 1, false},   {"2.4.0", 2, 4, 1, false},  {"2.4.x", 2, 4, 1, false},   {"", 2, 4, 1, false},
      {"abc", 2, 4, 1, false},   {"2..4", 2, 4, 1, false},   {"4294967296.0", 1, 0, 0, false},
      {"+2.4.1", 2, 4, 1, false}, {"2.4.1.9", 2, 4, 1, true}, {"vv2.4.1", 2, 4, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(firmware_at_least(c.version, c.major, c.minor, c.patch), c.passes) << "'" << c.version << "'";
}

// A disk that takes only the first `bytes` of any file while this lives (a full disk or a quota
// as the hub meets them): longer writes come back short and then fail.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Saves the current limit and ignores SIGXFSZ, which by default ends the process when a write
    // passes RLIMIT_FSIZE. Only the soft limit is lowered; the hard limit is kept.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  // Copying is deleted so that only one object restores the saved limit and handler.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PoeticVoice : public ::testing::Test, protected test::LiveClock {
 protected:
  test::SimClockDevices devices{sim};
  test::SimClockConfig clock_config{sim};
  test::SimClock silent;

  PoeticVoice() {
    // The spare clock answers PING with an empty reply, so pointing the USB port at it leaves no
    // working clock on that port.
    silent.on_serial("PING", [](const test::SimSerialRequest&) -> test::SimReply { return {}; });
    state->device_config.write([](DeviceConfigV1& c) {
      c.audio.sound_mode = "human";
      c.audio.voice_engine = "system";
      c.audio.system_voice_name = "builtin:deep_male";
      c.audio.poetic_custom_text = "";
      // The phrase mode with an empty custom text makes the completion voice the chosen voice's
      // built-in phrase, as the first test checks byte for byte.
      c.audio.on_done_mode = "phrase";
    });
  }
  DeviceConfigV1 config() const { return device_config_snapshot(*state); }
  // The language is always en. force makes a sync upload even when the cache would answer.
  Result<PoeticVoiceSyncOutcome> sync(bool force = false, const std::string& text = "") {
    return sync_poetic_voice(*state, settings(), config(), "en", text, force);
  }
  // Counts only uploads of kind custom_voice, leaving signature uploads out.
  std::size_t voice_uploads() const {
    std::size_t n = 0;
    for (const auto& upload : devices.uploads()) n += upload.kind == "custom_voice";
    return n;
  }
  // Sets what the clock reports: whether it is connected and its firmware version, which together
  // decide the flash route.
  void clock_reports(bool connected, const std::string& version) {
    state->glint_state.write([&](GlintState& g) {
      g.connected = connected;
      g.fw_version = version;
    });
  }
  void unplug_usb() {
    state->settings.write([&](DesktopSettings& s) { s.preferred_usb_port = silent.pty_path(); });
  }
  void replug_usb() { use("usb"); }
  CommandReply call(const std::string& name, J args) {
    static const auto table = build_command_table();
    std::promise<CommandReply> answer;
    EXPECT_TRUE(dispatch_command(*table, state, name, CommandPayload{std::move(args)},
                                 [&](CommandReply reply) { answer.set_value(std::move(reply)); }));
    return answer.get_future().get();
  }
};

// The first sync renders, uploads and writes both the cache and the clip file; the second answers
// from the cache with no upload. Clip files of 3 and 32769 bytes are each treated as unusable,
// rendered and sent again, which brings uploads to 3. force then adds a fourth.
TEST_F(PoeticVoice, UploadThenFastPathUntilTheCacheIsUnusable) {
  clock_reports(false, "");
  auto first = sync();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->via, std::optional<std::string>("usb")) << first->detail;
  EXPECT_EQ(first->adpcm, std::string(builtin_phrase_clip("en", "builtin:deep_male")));
  EXPECT_EQ(voice_uploads(), 1u);
  EXPECT_TRUE(fs::exists(poetic_voice_cache_path()));
  EXPECT_EQ(fs::file_size(poetic_voice_adpcm_path()), first->adpcm.size());

  auto second = sync();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->via, std::optional<std::string>("cached"));
  EXPECT_EQ(second->detail, "Cached poetic voice already synced");
  EXPECT_EQ(second->voice_used, "builtin:deep_male");
  EXPECT_EQ(second->adpcm, first->adpcm);
  EXPECT_EQ(voice_uploads(), 1u);

  for (std::size_t size : {std::size_t(3), std::size_t(32769)}) {
    SCOPED_TRACE(size);
    std::ofstream(poetic_voice_adpcm_path(), std::ios::binary | std::ios::trunc) << std::string(size, '\x01');
    auto again = sync();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->via, std::optional<std::string>("usb")) << "an unusable cache is prepared and sent again: " << again->detail;
  }
  EXPECT_EQ(voice_uploads(), 3u);

  auto forced = sync(true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->via, std::optional<std::string>("usb"));
  EXPECT_EQ(voice_uploads(), 4u);
}

TEST_F(PoeticVoice, FailedTransferKeepsTheMemoAndRetries) {
  clock_reports(false, "");
  unplug_usb();
  // With the port unplugged the sync still succeeds, but it reports no route and gives a reason,
  // and the synced key stays unset.
  auto failed = sync();
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_FALSE(failed->via.has_value());
  EXPECT_FALSE(failed->detail.empty());
  EXPECT_FALSE(state->poetic_voice_key.read_or(std::nullopt).has_value()) << "the synced key waits for a transfer";

  // The memo answers the retry: no fresh clip, so the cache files are not written again.
  fs::remove(poetic_voice_cache_path());
  fs::remove(poetic_voice_adpcm_path());
  replug_usb();
  auto retried = sync();
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->via, std::optional<std::string>("usb"));
  // The clip matches the one from the failed attempt and no clip file reappears, so the retry was
  // served from memory. The key is recorded once the transfer goes through.
  EXPECT_EQ(retried->adpcm, failed->adpcm);
  EXPECT_FALSE(fs::exists(poetic_voice_adpcm_path()));
  EXPECT_TRUE(state->poetic_voice_key.read_or(std::nullopt).has_value());
}

TEST_F(PoeticVoice, FlashRouteOnlyForBuiltinVoiceAndPhraseOnNewFirmware) {
  ASSERT_TRUE(is_builtin_completion_text("   ")) << "a blank text stands for the built-in phrase";
  // On a connected clock with v2.4.1, the built-in voice is set by a configuration change rather
  // than an upload, and the rendered clip still comes back. A connected 2.4.0 or a disconnected
  // 2.5.0 falls back to uploading, one upload each.
  clock_reports(true, "v2.4.1");
  auto flash = sync();
  ASSERT_TRUE(flash) << flash.error();
  EXPECT_EQ(flash->detail, "Synced builtin flash voice builtin:deep_male (en)");
  EXPECT_EQ(flash->via, std::optional<std::string>("usb"));
  EXPECT_FALSE(flash->adpcm.empty()) << "the pre-rendered clip comes back for desktop playback";
  EXPECT_EQ(voice_uploads(), 0u);
  ASSERT_FALSE(clock_config.received_sets().empty());

  struct Case {
    bool connected;
    std::string version;
  };
  for (const auto& c : {Case{true, "2.4.0"}, Case{false, "2.5.0"}}) {
    SCOPED_TRACE(c.version);
    clock_reports(c.connected, c.version);
    auto uploaded = sync(true);
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->detail.find("Synced builtin flash voice"), std::string::npos);
  }
  EXPECT_EQ(voice_uploads(), 2u);
}

TEST_F(PoeticVoice, SaveFlowExits) {
  // The clock does not take the configuration: the voice waits.
  unplug_usb();
  auto waiting = call("device_config_save_with_audio", {{"config", device_config_json(config())}, {"retryVoiceSync", false}});
  ASSERT_TRUE(waiting) << waiting.error();
  // With no clock to take it, the save still succeeds and reports the voice as pending with no
  // error.
  EXPECT_EQ((*waiting)["completion_voice_pending"], true);
  EXPECT_TRUE((*waiting)["completion_voice_error"].is_null());
  EXPECT_EQ(voice_uploads(), 0u);

  // Taken: the voice goes up and its size is stored.
  replug_usb();
  clock_reports(false, "");
  auto saved = call("device_config_save_with_audio", {{"config", device_config_json(config())}, {"retryVoiceSync", false}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["completion_voice_pending"], false);
  EXPECT_EQ(voice_uploads(), 1u);
  // The stored size is that of the built-in phrase clip just uploaded.
  EXPECT_EQ(config().custom_voice_bytes, std::optional<std::uint64_t>(builtin_phrase_clip("en", "builtin:deep_male").size()));

  // Unchanged voice after a synced save: nothing to do; a retry ends in the fast path.
  auto unchanged = call("device_config_save_with_audio", {{"config", device_config_json(config())}, {"retryVoiceSync", false}});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(voice_uploads(), 1u);
  auto retry = call("device_config_save_with_audio", {{"config", device_config_json(config())}, {"retryVoiceSync", true}});
  ASSERT_TRUE(retry);
  EXPECT_EQ((*retry)["completion_voice_pending"], false);
  EXPECT_EQ(voice_uploads(), 1u) << "the fast path sends nothing";

  // The parley edition takes no completion voice at all.
  state->glint_state.write([](GlintState& g) {
    g.connected = true;
    g.fw_variant = "parley-clock";
  });
  auto parley = call("device_config_save_with_audio", {{"config", device_config_json(config())}, {"retryVoiceSync", true}});
  ASSERT_TRUE(parley);
  EXPECT_EQ((*parley)["completion_voice_pending"], false);
  EXPECT_EQ(voice_uploads(), 1u);
}

TEST_F(PoeticVoice, CustomVoiceUploadAcceptsDataUrlsAndArmsTheFastPath) {
  std::string clip = std::string(builtin_phrase_clip("en", "builtin:warm_female")).substr(0, 900);
  std::string b64 = base64_encode(clip);
  // A data-URL prefix and a CRLF inside the payload are both accepted. The language FOLLOW-UI is
  // accepted, and the poetic text comes back trimmed.
  b64.insert(40, "\r\n");
  auto uploaded = call("device_upload_custom_voice", {{"adpcmB64", "data:audio/x-adpcm;base64," + b64},
                                                      {"voiceLang", "FOLLOW-UI"},
                                                      {"poeticText", "  All done  "}});
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ((*uploaded)["poetic_text"], "All done");
  EXPECT_EQ((*uploaded)["adpcm_bytes"], 900);
  EXPECT_EQ((*uploaded)["duration_ms"], 112);
  EXPECT_EQ((*uploaded)["device_config"]["custom_voice_bytes"], 900);
  EXPECT_EQ(devices.uploads().back().bytes, clip);
  // Once the prefix up to "base64," and the spaces are removed, nothing is left, so the payload
  // counts as empty.
  EXPECT_EQ(call("device_upload_custom_voice", {{"adpcmB64", "  base64,  "}}).error(),
            "Custom voice ADPCM payload is empty");

  // The signature size must lie in 4..=16384 bytes: 16385 is refused and 16384 accepted. With
  // activate false, the signature sound is not switched to custom.
  EXPECT_EQ(call("device_upload_signature_sound", {{"adpcmB64", base64_encode(std::string(16385, 'a'))}}).error(),
            "Signature sound ADPCM size 16385 B out of range (4..=16384 B)");
  auto signature = call("device_upload_signature_sound",
                        {{"adpcmB64", base64_encode(std::string(16384, 'a'))}, {"activate", false}});
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ((*signature)["device_config"]["signature_adpcm_bytes"], 16384);
  EXPECT_NE((*signature)["device_config"]["audio"]["signature_sound"], "custom");
}

// A payload that does not decode says why, in the decoder's words, and nothing is cached or sent.
TEST_F(PoeticVoice, AnUndecodableUploadCarriesTheDecodersReason) {
  struct Case {
    const char* command;
    std::string payload;
    std::string error;
  };
  const std::string signature = "Invalid Base64 signature ADPCM payload: ";
  const std::string custom = "Invalid Base64 custom voice ADPCM payload: ";
  // Each payload breaks Base64 in its own way, and the decoder's reason and offset are passed on
  // after the command's label. The signature command refuses a bare newline, while the custom
  // voice command, as shown above, accepts CRLF.
  const Case cases[] = {
      {"device_upload_signature_sound", "  QUJ=  ", signature + "invalid last symbol 74 at offset 2"},
      {"device_upload_signature_sound", "QUJD\nQUJD", signature + "invalid byte 10 at offset 4"},
      {"device_upload_signature_sound", "QUJDQUI", signature + "invalid length 7"},
      {"device_upload_custom_voice", "data:audio/x-adpcm;base64,QU*D QUJD", custom + "invalid byte 42 at offset 2"},
      {"device_upload_custom_voice", "QU=D\r\nQUJD", custom + "invalid padding at offset 2"},
      {"device_upload_custom_voice", "QUJDQR==", custom + "invalid last symbol 82 at offset 5"},
  };
  for (const auto& c : cases) {
    auto refused = call(c.command, {{"adpcmB64", c.payload}});
    ASSERT_FALSE(refused) << c.payload;
    EXPECT_EQ(refused.error(), c.error);
  }
  // None of the refusals uploads anything or leaves a cache file.
  EXPECT_TRUE(devices.uploads().empty());
  EXPECT_FALSE(fs::exists(signature_sound_adpcm_path()));
  EXPECT_FALSE(fs::exists(poetic_voice_adpcm_path()));
}

// A cache write cut short keeps the old clip whole, and never lets a clip cut short answer the
// fast path as "cached".
TEST_F(PoeticVoice, ACacheWriteCutShortNeverPassesForTheClip) {
  clock_reports(false, "");
  ASSERT_TRUE(sync());
  // Switching to another voice makes the next sync render a new clip while the disk takes only
  // half its size. The sync still returns the whole clip, and the next unlimited sync returns it
  // whole again, so the half-written file never passed as cached.
  state->device_config.write([](DeviceConfigV1& c) { c.audio.system_voice_name = "builtin:warm_female"; });
  const std::string wanted(builtin_phrase_clip("en", "builtin:warm_female"));
  {
    FileSizeLimit disk(wanted.size() / 2);
    auto cut = sync();
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->adpcm, wanted);
  }
  auto again = sync();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->adpcm, wanted) << again->detail;

  const std::string before(2000, 'a');
  // A 2000-byte signature is cached first. A 3000-byte one written under a 1500-byte limit then
  // fails with the caching error, and the file still holds the old 2000 bytes.
  ASSERT_TRUE(call("device_upload_signature_sound", {{"adpcmB64", base64_encode(before)}}));
  {
    FileSizeLimit disk(1500);
    auto refused = call("device_upload_signature_sound", {{"adpcmB64", base64_encode(std::string(3000, 'b'))}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Failed caching signature ADPCM locally: ", 0), 0u) << refused.error();
  }
  EXPECT_EQ(file_text(signature_sound_adpcm_path()), before);
}

}  // namespace
}  // namespace kh

/*
 * Tests the scene helpers behind clock announcements. resolve_audio_scene turns a scene, a device
 * config and the clock's quiet and muted flags into a plan of chime, mode, text and a trailing
 * flag. The other helpers are checked on the same terms: chime presets, default and fallback
 * phrases by language, clip wait times, forcing the system voice, choosing a voice per agent and
 * splitting long speech. Each table case is traced by name, so a failure points at one rule rather
 * than the whole table.
 */
#include <gtest/gtest.h>

#include "audio/tones.h"
#include "clock_voice/audio_scenes.h"
#include "clock_voice/scene_helpers.h"
#include "core/character_store.h"
#include "state/device_config.h"
#include "speech/system_voice.h"

namespace kh {
namespace {

// Concatenates `times` copies of `piece`; zero copies yields an empty string.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Puts `glue` only between parts, never before the first, so one part comes back as is and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, const std::string& glue) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? glue : "") + parts[i];
  return out;
}

// Each case gives a scene, one edit to the audio section, the clock's quiet and muted flags, and
// the plan expected. A muted configuration, a quiet clock and a muted clock all collapse to the
// plain "done" chime with no text and a false flag, whatever the scene. Unknown alert names fall
// back to "double_beep", and an unknown done mode resolves like the default done phrase.
TEST(ScenePlan, ResolvesEveryRuleInOrder) {
  struct Case {
    const char* name;
    AnnouncementScene scene;
    std::function<void(DeviceAudioConfigV1&)> edit;
    bool quiet, clock_muted;
    AudioScenePlan expected;
  };
  // Taken from builtin_completion_phrase rather than spelled out, so both cases that expect the
  // default English done line follow that helper.
  const std::string done_en = builtin_completion_phrase("en").phrase;
  const auto none = [](DeviceAudioConfigV1&) {};
  const std::vector<Case> cases = {
      {"muted configuration", AnnouncementScene::confirm, [](auto& a) { a.muted = true; }, false, false,
       {"done", ScenePlanMode::chime, "", false}},
      {"quiet clock", AnnouncementScene::notify, none, true, false, {"done", ScenePlanMode::chime, "", false}},
      {"muted clock", AnnouncementScene::confirm, none, false, true, {"done", ScenePlanMode::chime, "", false}},
      {"done default", AnnouncementScene::done, none, false, false, {"done", ScenePlanMode::phrase, done_en, true}},
      {"done off", AnnouncementScene::done, [](auto& a) { a.on_done_mode = "Mute"; }, false, false,
       {"done", ScenePlanMode::chime, "", false}},
      {"done chime without signature", AnnouncementScene::done,
       [](auto& a) {
         // "beep" is accepted as a chime mode; without a signature sound the plan keeps the "done"
         // chime but its flag turns false.
         a.on_done_mode = "beep";
         a.signature_sound = "none";
       },
       false, false, {"done", ScenePlanMode::chime, "", false}},
      {"confirm chime without signature", AnnouncementScene::confirm,
       [](auto& a) {
         a.on_confirm_mode = "chime";
         a.signature_sound = "none";
       },
       false, false, {"double_beep", ScenePlanMode::chime, "", true}},
      {"confirm alert, content", AnnouncementScene::confirm,
       [](auto& a) {
         // "tts" resolves to content mode, and a known alert name replaces the default
         // "double_beep" chime.
         a.on_confirm_mode = "tts";
         a.confirm_alert_sound = "radar_ping";
       },
       false, false, {"radar_ping", ScenePlanMode::content, "", true}},
      {"unknown alert", AnnouncementScene::confirm, [](auto& a) { a.confirm_alert_sound = "gong"; }, false, false,
       {"double_beep", ScenePlanMode::content, "", true}},
      {"mechanical locks speech", AnnouncementScene::done, [](auto& a) { a.sound_mode = "mech"; }, false, false,
       {"done", ScenePlanMode::chime, "", true}},
      {"notify default", AnnouncementScene::notify, none, false, false, {"done", ScenePlanMode::chime, "", true}},
      {"notify custom phrase", AnnouncementScene::notify,
       [](auto& a) {
         a.on_notify_mode = "canned";
         // The surrounding spaces are expected to be trimmed from the custom text in the plan.
         a.notify_custom_text = "  Heads up  ";
       },
       false, false, {"done", ScenePlanMode::phrase, "Heads up", true}},
      {"confirm phrase in zh-TW", AnnouncementScene::confirm,
       [](auto& a) {
         a.on_confirm_mode = "phrase";
         // Setting voice_lang directly overrides the "follow_ui" default set in the loop, so the
         // phrase comes out in Traditional Chinese.
         a.voice_lang = "zh-TW";
       },
       false, false, {"double_beep", ScenePlanMode::phrase, "需要你確認這一步，請查看桌面提示。", true}},
      {"smart without chime first", AnnouncementScene::done,
       [](auto& a) {
         a.on_done_mode = "smart";
         a.chime_before_voice = false;
       },
       false, false, {"done", ScenePlanMode::smart, "", false}},
      {"done speech without signature", AnnouncementScene::done,
       [](auto& a) {
         a.on_done_mode = "summary";
         // "summary" resolves to content mode; with no signature sound the flag is false here too.
         a.signature_sound = "none";
       },
       false, false, {"done", ScenePlanMode::content, "", false}},
      {"unknown done mode", AnnouncementScene::done, [](auto& a) { a.on_done_mode = "shout"; }, false, false,
       {"done", ScenePlanMode::phrase, done_en, true}},
  };
  for (const auto& c : cases) {
    // A fresh default config for every case keeps one case's edit from leaking into the next.
    DeviceConfigV1 config = default_device_config();
    config.system.ui_lang = "en";
    // With "follow_ui" and an English UI, every phrase is expected in English unless the case sets
    // voice_lang itself.
    config.audio.voice_lang = "follow_ui";
    c.edit(config.audio);
    EXPECT_EQ(resolve_audio_scene(c.scene, config, c.quiet, c.clock_muted), c.expected) << c.name;
  }
}

TEST(SceneHelpers, ChimePresetsAndLevels) {
  // The preset name is trimmed and case-folded, then must match synthesize_tones for the four-tone
  // sequence sample for sample.
  EXPECT_EQ(render_chime_preset("  Critical "), synthesize_tones({880, 440, 880, 440}, "sine", 110));
  std::vector<std::int16_t> halved = synthesize_tones({880, 0, 1175}, "sine", 78);
  // Integer division halves each sample, so "double_beep" is expected at half the synthesized
  // level.
  for (auto& s : halved) s = static_cast<std::int16_t>(s / 2);
  EXPECT_EQ(render_chime_preset("double_beep"), halved);
  // An empty preset name falls back to "double_beep"; a different preset, even written in
  // capitals, must render something else.
  EXPECT_EQ(render_chime_preset(""), halved);
  EXPECT_NE(render_chime_preset("AMBER_BELL"), halved);
}

TEST(SceneHelpers, DefaultLinesClipWaitAndSystemVoice) {
  EXPECT_EQ(confirm_phrase("ja").phrase, "確認が必要です。デスクの案内をご覧ください。");
  // Portuguese has no notify line of its own, so the English one is expected.
  EXPECT_EQ(notify_phrase("pt").phrase, "You have a new update from your desk companion.");
  EXPECT_EQ(confirm_phrase("en").voice, builtin_completion_phrase("en").voice);
  EXPECT_EQ(clip_play_wait(4), std::chrono::milliseconds(500));
  // A 4-byte clip and a 0-byte clip both get the 500 ms floor. 16004 bytes gives 2500 ms, which
  // fits 16000 code bytes at two samples per byte (2 s at 16 kHz) plus those 500 ms.
  EXPECT_EQ(clip_play_wait(0), std::chrono::milliseconds(500));
  EXPECT_EQ(clip_play_wait(16004), std::chrono::milliseconds(2500));
  DeviceConfigV1 config = default_device_config();
  config.audio.sound_mode = "cloned";
  config.audio.voice_engine = "cloud";
  // Without the force flag nothing is returned. With it, a copy comes back with the cloned sound
  // mode and cloud engine replaced by "human" and "system".
  EXPECT_FALSE(force_system_voice_config(false, config));
  auto forced = force_system_voice_config(true, config);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->audio.sound_mode, "human");
  EXPECT_EQ(forced->audio.voice_engine, "system");
}

// Agent names are matched loosely ("Claude Code", "OpenAI CODEX", "gemini") to the store's role
// ids. Across the cases, a profile's voice is taken as written, spaces included, but only when it
// is not blank, so "neko" keeps the settings voice while still supplying rate 200. Duck's rate of
// 400 is not used, so the settings rate of 185 stays. An explicit profile id wins for an unmapped
// agent, and an unknown or blank id falls back to the active avatar.
TEST(SceneHelpers, AgentVoiceFollowsItsCharacter) {
  CharacterStore store = default_character_store("en");
  // The default profiles are dropped so only the four built below can match.
  store.profiles.clear();
  const auto profile = [](std::string id, std::string voice, std::uint32_t rate) {
    CharacterProfile p;
    p.id = std::move(id);
    p.tts_voice = std::move(voice);
    p.tts_rate = rate;
    return p;
  };
  store.role_claude = "deva";
  store.role_codex = "duck";
  store.role_antigravity = "neko";
  store.active_avatar_id = "deva";
  store.profiles = {profile("deva", " Deva Voice ", 150), profile("duck", "Duck Voice", 400),
                    profile("neko", "  ", 200), profile("owl", "Owl Voice", 90)};
  DesktopSettings settings;
  settings.tts_voice = "base";
  settings.tts_rate = 185;
  struct Case {
    const char* agent;
    const char* profile_id;
    const char* voice;
    std::uint32_t rate;
  };
  for (const Case& c : std::vector<Case>{{"Claude Code", "", " Deva Voice ", 150},
                                          {"OpenAI CODEX", "", "Duck Voice", 185},
                                          {"gemini", "", "base", 200},
                                          {"aider", "owl", "Owl Voice", 90},
                                          {"aider", "ghost", " Deva Voice ", 150},
                                          {"aider", " ", " Deva Voice ", 150}}) {
    const DesktopSettings out = voice_request_for_agent(settings, store, c.agent, c.profile_id);
    EXPECT_EQ(out.tts_voice, c.voice) << c.agent << "/" << c.profile_id;
    EXPECT_EQ(out.tts_rate, c.rate) << c.agent << "/" << c.profile_id;
  }
  store.profiles.clear();
  // With no profiles at all, even a mapped role leaves the settings voice in place.
  EXPECT_EQ(voice_request_for_agent(settings, store, "claude", "").tts_voice, "base");
}

// The cases check several split rules. A short line is only trimmed, and 120 characters with no
// break point stay whole. A full stop at 30 characters wins over a space nine characters later. In
// the dense case the comma and full stop end the first two parts, then 100 han characters with no
// break are cut hard at 65 characters. Han characters are three bytes each in UTF-8, so that limit
// counts characters, not bytes.
TEST(SceneHelpers, SplitsLongLinesNearTheTargets) {
  const std::string han = "编";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::string stop_first = repeat("a", 29) + ". " + repeat("b", 8) + " " + repeat("c", 40);
  const std::string cjk = repeat(han, 9) + "，" + repeat(han, 64) + "。" + repeat(han, 100);
  const std::vector<Case> cases = {
      {"short line", "  Build finished cleanly.  ", {"Build finished cleanly."}},
      {"no candidate", repeat("x", 120), {repeat("x", 120)}},
      {"strong beats nearer weak", stop_first, {repeat("a", 29) + ".", repeat("b", 8) + " " + repeat("c", 40)}},
      {"dense text", cjk,
       {repeat(han, 9) + "，", repeat(han, 64) + "。", repeat(han, 65), repeat(han, 35)}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_speech_segments(c.text), c.expected) << c.name;

  // Many sentences: four parts at most, the rest stays in the fourth, nothing is lost.
  std::string many;
  // Thirty sentences of about 45 characters each, every one followed by a space.
  for (int i = 0; i < 30; ++i) many += "Step " + std::to_string(i) + " finished without any trouble at all. ";
  const auto parts = split_speech_segments(many);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_LE(parts[0].size(), 65u);
  EXPECT_GT(parts[3].size(), 110u);
  // Rejoining with one space restores the text minus its trailing space, so splits fall only at
  // spaces, each space is dropped once, and nothing is lost.
  EXPECT_EQ(join(parts, " "), many.substr(0, many.size() - 1));
}

TEST(SmartScene, FallbackLinesByLanguage) {
  // Traditional and Simplified Chinese have their own fallback lines, while Japanese falls back to
  // English.
  EXPECT_EQ(smart_fallback_line(AnnouncementScene::done, "zh-TW"), "工作已結束，結果請在 Desktop 查看。");
  EXPECT_EQ(smart_fallback_line(AnnouncementScene::confirm, "zh-CN"), "有一项操作需要确认，请在 Desktop 查看。");
  EXPECT_EQ(smart_fallback_line(AnnouncementScene::notify, "ja"),
            "There is a new notification. Check Desktop for details.");
}

}  // namespace
}  // namespace kh

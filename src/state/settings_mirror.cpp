/*
 * Carries the voice and language choices of a settings save into the clock configuration fields
 * handed in. settings_save_facts compares the settings before and after the save, and
 * mirror_settings_into_config uses that comparison for the language step. Every later step runs
 * only when its own setting differs between before and after. The steps run in a fixed order, so
 * each one sees what the earlier ones wrote. The return value tells the owner whether to store the
 * fields back.
 */
#include "state/settings_mirror.h"

#include "core/language.h"
#include "core/text.h"

namespace kh {

SettingsSaveFacts settings_save_facts(const DesktopSettings& before, const DesktopSettings& after) {
  SettingsSaveFacts facts;
  // Both sides are normalised first, so two spellings that normalise to the same language count as
  // unchanged.
  facts.language_changed = normalize_app_language(before.language) != normalize_app_language(after.language);
  facts.voice_changed = before.auto_tts_on_stop != after.auto_tts_on_stop || before.tts_mode != after.tts_mode ||
                        before.tts_voice != after.tts_voice || before.cloud_tts_voice != after.cloud_tts_voice ||
                        before.cloud_tts_provider != after.cloud_tts_provider ||
                        before.auto_chime_on_stop != after.auto_chime_on_stop;
  return facts;
}

bool mirror_settings_into_config(MirroredConfigFields& f, const DesktopSettings& before, const DesktopSettings& after,
                                 const VoiceRefRules& rules) {
  SettingsSaveFacts facts = settings_save_facts(before, after);
  bool early_change = false;  // a field changed by the language, speech-mode or system-voice steps
  // Marks a change only when the value really differs, so a step that writes a field's current
  // value back does not by itself ask for a save.
  auto assign = [&](std::string& field, std::string value) {
    if (field != value) early_change = true;
    field = std::move(value);
  };

  // A clock set to one of its other five languages keeps it.
  if (facts.language_changed && (f.ui_lang == "en" || f.ui_lang == "zh-CN" || f.ui_lang == "zh-TW"))
    assign(f.ui_lang, normalize_clock_language(after.language));

  // Leaving cloud mode gives human and system. Entering it with a voice id starting "vc_" gives
  // cloned and leaves voice_engine alone, so " vc_a1 " counts once trimmed. This reads
  // tts_voice_id before the cloud-voice step below updates it.
  if (before.tts_mode != after.tts_mode) {
    if (after.tts_mode != "kalvory_cloud") {
      assign(f.sound_mode, "human");
      assign(f.voice_engine, "system");
    } else if (starts_with(trim(f.tts_voice_id), "vc_")) {
      assign(f.sound_mode, "cloned");
    } else {
      assign(f.sound_mode, "human");
      assign(f.voice_engine, "cloud");
    }
  }

  if (before.tts_voice != after.tts_voice) {
    std::string voice = trim(after.tts_voice);
    // With no builtin test handed in, every voice is stored as typed, trimmed and cut to 64
    // characters.
    if (rules.is_builtin_voice_ref && rules.is_builtin_voice_ref(voice))
      assign(f.system_voice_name, rules.canonical_builtin_voice_id(voice));
    else
      assign(f.system_voice_name, trim_to_chars(voice, 64));
  }

  if (before.cloud_tts_voice != after.cloud_tts_voice) {
    // This step and the ones below write directly, not through assign; the return value still
    // counts them because it compares their settings.
    f.tts_voice_id = trim_to_chars(after.cloud_tts_voice, 128);
    if (starts_with(f.tts_voice_id, "vc_")) f.sound_mode = "cloned";
  }

  if (before.cloud_tts_provider != after.cloud_tts_provider)
    f.tts_provider_id = trim_to_chars(after.cloud_tts_provider, 64);

  if (before.auto_tts_on_stop != after.auto_tts_on_stop) {
    if (after.auto_tts_on_stop) {
      // A missing normalize_sound_mode rule leaves sound_mode as it is.
      if (rules.normalize_sound_mode && rules.normalize_sound_mode(f.sound_mode) == "mechanical") f.sound_mode = "human";
      if (f.on_done_mode == "chime" || f.on_done_mode == "off") f.on_done_mode = "content";
    } else if (f.on_done_mode == "content" || f.on_done_mode == "phrase" || f.on_done_mode == "smart") {
      // This reads play_signature_on_done before the chime step can change it. If auto speech and
      // auto chime are both switched off with the signature on, this sets "chime" and the chime
      // step then turns it into "off".
      f.on_done_mode = f.play_signature_on_done ? "chime" : "off";
    }
  }

  if (before.auto_chime_on_stop != after.auto_chime_on_stop) {
    bool on = after.auto_chime_on_stop;
    f.chime_before_voice = on;
    if (on && f.on_done_mode == "off") f.on_done_mode = "chime";
    if (!on && f.on_done_mode == "chime") f.on_done_mode = "off";
    f.play_signature_on_done = on;
  }

  // The voice_changed fact is not used here; only the steps' own settings decide.
  return early_change || before.cloud_tts_voice != after.cloud_tts_voice ||
         before.cloud_tts_provider != after.cloud_tts_provider || before.auto_tts_on_stop != after.auto_tts_on_stop ||
         before.auto_chime_on_stop != after.auto_chime_on_stop;
}

}  // namespace kh

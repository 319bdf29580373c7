/*
 * Serves the application shell's hooks for the device configuration. A settings save reaches the
 * document through mirror_settings_into_device_config. It copies the mirrored fields out under the
 * document's write lock and lets the caller's callback edit them. It then stores a stamped,
 * normalised copy in the file and in the shared state, and announces it after the lock.
 * configured_audio reads volume and mute from a snapshot, and install_device_config_hooks puts
 * both, the voice-reference rules and the post-save push into the shell's hook table.
 */
#include "device_config/shell_services.h"

#include <memory>

#include "state/app_state.h"
#include "core/text.h"
#include "device_config/device_config_store.h"
#include "device_config/normalizer.h"
#include "device_config/set_flow.h"

namespace kh {

std::optional<SavedDeviceConfig> mirror_settings_into_device_config(
    AppState& state, const std::function<bool(MirroredConfigFields&)>& mirror) {
  std::optional<DeviceConfigV1> saved;
  // Everything inside runs under the write lock, so reading the mirrored fields, the callback's
  // edit and the store cannot interleave with another writer. `saved` stays empty when the
  // callback answers false.
  state.device_config.write([&](DeviceConfigV1& config) {
    auto& a = config.audio;
    MirroredConfigFields fields{config.system.ui_lang, a.sound_mode,      a.voice_engine,
                                a.system_voice_name,   a.tts_voice_id,    a.tts_provider_id,
                                a.on_done_mode,        a.chime_before_voice, a.play_signature_on_done};
    if (!mirror(fields)) return;
    // The edit goes to a copy, and the stored document is replaced only once the copy is stamped
    // and normalised. Normalisation may change values the callback chose, and the stored and
    // announced document carries the normalised ones.
    DeviceConfigV1 copy = config;
    copy.system.ui_lang = fields.ui_lang;
    copy.audio.sound_mode = fields.sound_mode;
    copy.audio.voice_engine = fields.voice_engine;
    copy.audio.system_voice_name = fields.system_voice_name;
    copy.audio.tts_voice_id = fields.tts_voice_id;
    copy.audio.tts_provider_id = fields.tts_provider_id;
    copy.audio.on_done_mode = fields.on_done_mode;
    copy.audio.chime_before_voice = fields.chime_before_voice;
    copy.audio.play_signature_on_done = fields.play_signature_on_done;
    copy.updated_at = local_timestamp();
    copy = normalize_device_config(std::move(copy));
    // The settings this follows are saved already, so the document follows them even when its
    // own file cannot be written; the next save writes it.
    (void)write_device_config_file(copy);
    config = copy;
    saved = std::move(copy);
  });
  // Empty means the callback declined and nothing changed, so nothing is announced. Otherwise the
  // event is sent from the local copy after the lock is released.
  if (!saved) return std::nullopt;
  (void)emit_device_config_event(state, *saved);
  // ui_lang is copied before *saved is moved into the shared pointer, since the move may leave
  // *saved's strings empty.
  std::string ui_lang = saved->system.ui_lang;
  return SavedDeviceConfig{std::make_shared<const DeviceConfigV1>(std::move(*saved)), ui_lang};
}

ConfiguredAudio configured_audio(AppState& state) {
  DeviceConfigV1 config = device_config_snapshot(state);
  return ConfiguredAudio{config.audio.volume_pct, config.audio.muted};
}

void install_device_config_hooks(SubsystemHooks& hooks) {
  hooks.mirror_settings_into_device_config = mirror_settings_into_device_config;
  // Each rule forwards a string_view to the normaliser's matching function.
  hooks.voice_ref_rules = VoiceRefRules{
      [](std::string_view v) { return is_builtin_voice_ref(v); },
      [](std::string_view v) { return canonical_builtin_voice_id(v); },
      [](std::string_view v) { return normalize_sound_mode(v); },
  };
  hooks.configured_audio = configured_audio;
  hooks.push_config_after_settings = push_config_after_settings;
}

}  // namespace kh

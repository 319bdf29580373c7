/*
 * Handles the commands that change or preview the clock's sounds: a configuration save followed by
 * its completion-voice work, signature-sound and custom-voice uploads, a forced completion-voice
 * sync, and music and character-voice previews. Configuration changes go through
 * store_config_change, which updates the stored document under its write lock and emits the event
 * afterwards. Cache files are replaced whole. The custom-voice upload shares the memo lock, cache
 * files and poetic_voice_key with sync_poetic_voice, so the two never interleave.
 */
#include "clock_voice/sound_assets.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

#include "state/app_state.h"
#include "state/glint_state.h"
#include "state/shared_stores.h"
#include "audio/toolkit.h"
#include "clock_voice/poetic_voice_sync.h"
#include "clock_voice/speech_push.h"
#include "core/clock_identity.h"
#include "core/language.h"
#include "core/paths.h"
#include "core/text.h"
#include "device_config/config_mirror.h"
#include "device_config/device_config_store.h"
#include "device_config/normalizer.h"
#include "device_config/set_flow.h"
#include "device_ops/clock_audio_ops.h"
#include "link/base64.h"
#include "speech/host_playback.h"
#include "speech/synthesis.h"
#include "speech/system_voice.h"
#include "speech/temp_files.h"

namespace kh {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The one-step change of the stored configuration: change, stamp, normalise, store, write, then
// (lock released) the event. Gives the stored document.
template <class Change>
DeviceConfigV1 store_config_change(AppState& state, Change&& change) {
  // Set only inside the write callback. When it stays empty, the current snapshot is returned and
  // no event is emitted.
  std::optional<DeviceConfigV1> stored;
  state.device_config.write([&](DeviceConfigV1& config) {
    DeviceConfigV1 next = config;
    change(next);
    // Stamped before normalising. The file write's result is ignored, so the in-memory document
    // changes even when the file cannot be written.
    next.updated_at = local_timestamp();
    config = normalize_device_config(std::move(next));
    (void)write_device_config_file(config);
    stored = config;
  });
  if (!stored) return device_config_snapshot(state);
  (void)emit_device_config_event(state, *stored);
  return *stored;
}

std::uint8_t desktop_volume(const DeviceConfigV1& config) {
  // Muted gives 0; otherwise the volume is capped at 100.
  return config.audio.muted ? 0 : std::min<std::uint8_t>(config.audio.volume_pct, 100);
}

// Plays on the desktop from the blocking side and waits until playback has started.
bool play_on_desktop(const std::string& wav, std::uint8_t volume) {
  try {
    // get() waits for the task, so the captured WAV reference outlives it. Success at volume 0
    // still counts as not played, and any exception, including one from starting the task, gives
    // false.
    auto started = std::async(std::launch::async, [&] { return play_wav_bytes_on_host(wav, volume); });
    return started.get().ok() && volume > 0;
  } catch (...) {
    return false;
  }
}

bool follow_ui_spelling(const std::string& text) {
  const std::string folded = ascii_lower(trim(text));
  // Compared trimmed and lowercased, so "Follow-UI" and "AUTO" also mean follow the UI.
  return folded == "follow_ui" || folded == "follow-ui" || folded == "auto";
}

}  // namespace

bool write_cache_file(const fs::path& path, const std::string& bytes, std::string& error) {
  (void)create_dir_all(path.parent_path());
  // Replaced whole or not at all: a clip cut short on disk would later pass for the clip.
  auto written = write_file_atomic(path, bytes);
  // `error` is set only on failure; on success it keeps whatever it held.
  if (!written) {
    error = written.error();
    return false;
  }
  return true;
}

Result<ordered_json> save_device_config_with_audio(AppState& state, DeviceConfigV1 requested, bool retry_voice_sync) {
  bool pending = false;
  std::optional<std::string> voice_error;
  // Taken before applying, so the old voice key can be compared with the new one.
  const DeviceConfigV1 old = device_config_snapshot(state);
  auto applied_result = apply_device_config(state, std::move(requested));
  if (!applied_result) return fail(applied_result.error());
  DeviceConfigV1 applied = std::move(*applied_result);

  auto answer = [&](const DeviceConfigV1& config) {
    return ordered_json{{"config", device_config_json(config)},
                        {"completion_voice_pending", pending},
                        {"completion_voice_error", voice_error ? ordered_json(*voice_error) : ordered_json(nullptr)}};
  };

  const GlintState clock = glint_state_snapshot(state);
  // A connected clock of the "parley-clock" variant gets the applied configuration only, with no
  // chime or voice work.
  if (clock.connected && clock.fw_variant == "parley-clock") return answer(applied);

  // The configuration is already applied here; a chime that fails validation or upload still fails
  // the whole command.
  if (applied.imported_chime) {
    const DesktopSettings settings = settings_snapshot(state);
    auto chime = validate_clock_clip(*applied.imported_chime);
    if (!chime) return fail(chime.error());
    auto uploaded = upload_signature_sound(state, settings, *chime, true);
    if (!uploaded) return fail(uploaded.error());
  }

  if (!needs_poetic_voice(applied)) return answer(applied);
  const std::string new_key =
      voice_cache_key(applied, effective_voice_language(applied), applied.audio.poetic_custom_text);
  const std::string old_key = voice_cache_key(old, effective_voice_language(old), old.audio.poetic_custom_text);
  const bool applied_synced = applied.synced_from_device.value_or(false);
  // Nothing is synced when no retry was asked, the old configuration also needed a voice and was
  // synced, the key is unchanged, and the applied one is still synced.
  if (!retry_voice_sync && needs_poetic_voice(old) && old.synced_from_device.value_or(false) && new_key == old_key &&
      applied_synced)
    return answer(applied);
  // An unsynced configuration is reported as pending without any attempt to sync.
  if (!applied_synced) {
    pending = true;
    return answer(applied);
  }

  const std::string version = trim(clock.fw_version).empty() ? applied.device.fw_version : clock.fw_version;
  // This mirrors the flash-voice conditions of sync_poetic_voice: with a built-in voice and text
  // on 2.4.1 or later, no clip is synced and nothing is pending.
  if (firmware_at_least(version, 2, 4, 1) && normalize_sound_mode(applied.audio.sound_mode) == "human" &&
      normalize_voice_engine(applied.audio.voice_engine) == "system" &&
      is_builtin_voice_ref(applied.audio.system_voice_name) &&
      is_builtin_completion_text(applied.audio.poetic_custom_text))
    return answer(applied);

  auto synced = sync_poetic_voice(state, settings_snapshot(state), applied, effective_voice_language(applied),
                                  applied.audio.poetic_custom_text, false);
  // A failed sync, or a clip that did not reach the clock, is reported as pending with its error;
  // the save itself still succeeds.
  if (!synced) {
    pending = true;
    voice_error = synced.error();
  } else if (!synced->via) {
    pending = true;
    voice_error = synced->detail;
  } else {
    applied.custom_voice_bytes = synced->adpcm.size();
  }
  if (pending) applied.synced_from_device = false;

  // A save made while the voice was brought over is newer: it stays.
  std::optional<std::string> write_error;
  // The file is written first; if that fails, the stored document stays as it was and the error is
  // returned.
  state.device_config.write([&](DeviceConfigV1& stored) {
    // When the timestamps differ, the update is skipped silently and the reply still shows the
    // applied configuration.
    if (stored.updated_at != applied.updated_at) return;
    auto written = write_device_config_file(applied);
    if (!written) {
      write_error = written.error();
      return;
    }
    stored = applied;
    (void)emit_device_config_event(state, applied);
  });
  if (write_error) return fail(*write_error);
  return answer(applied);
}

Result<ordered_json> upload_signature_sound_command(AppState& state, const std::string& adpcm_base64,
                                                    std::optional<bool> activate_arg) {
  auto bytes = base64_decode_checked(trim(adpcm_base64));
  if (!bytes) return fail("Invalid Base64 signature ADPCM payload: " + bytes.error());
  // The size range is 4 to the maximum inclusive.
  if (bytes->size() < 4 || bytes->size() > kSignatureSoundMaxBytes)
    return fail(fmt::format("Signature sound ADPCM size {} B out of range (4..={} B)", bytes->size(),
                            kSignatureSoundMaxBytes));
  std::string error;
  // Cached locally before the upload, so a failed upload still leaves the new bytes on disk.
  if (!write_cache_file(signature_sound_adpcm_path(), *bytes, error))
    return fail("Failed caching signature ADPCM locally: " + error);
  // Activation defaults to on, and only an activating upload switches the signature sound to
  // "custom".
  const bool activate = activate_arg.value_or(true);
  auto uploaded = upload_signature_sound(state, settings_snapshot(state), *bytes, activate);
  if (!uploaded) return fail(uploaded.error());
  const DeviceConfigV1 stored = store_config_change(state, [&](DeviceConfigV1& config) {
    config.signature_adpcm_bytes = bytes->size();
    if (activate) config.audio.signature_sound = "custom";
    config.sync_via = uploaded->via;
  });
  return ordered_json{{"ok", true},
                      {"via", uploaded->via},
                      {"detail", uploaded->detail},
                      {"adpcm_bytes", bytes->size()},
                      {"device_config", device_config_json(stored)}};
}

Result<ordered_json> upload_custom_voice_command(AppState& state, const std::string& adpcm_base64,
                                                 const std::optional<std::string>& voice_lang,
                                                 const std::optional<std::string>& poetic_text) {
  std::string payload = trim(adpcm_base64);
  // Everything up to and including "base64," is dropped, so a data URL is accepted; the ASCII
  // white space removed next includes line breaks.
  if (auto at = payload.find("base64,"); at != std::string::npos) payload = payload.substr(at + 7);
  payload.erase(std::remove_if(payload.begin(), payload.end(),
                               [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }),
                payload.end());
  if (payload.empty()) return fail("Custom voice ADPCM payload is empty");
  auto bytes = base64_decode_checked(payload);
  if (!bytes) return fail("Invalid Base64 custom voice ADPCM payload: " + bytes.error());
  if (bytes->size() < 4 || bytes->size() > kCustomVoiceMaxBytes)
    return fail(fmt::format("Custom voice ADPCM size {} B out of range (4..={} B)", bytes->size(),
                            kCustomVoiceMaxBytes));
  const DesktopSettings settings = settings_snapshot(state);
  const DeviceConfigV1 config = device_config_snapshot(state);
  std::string language = effective_voice_language(config);
  // An explicit language is used unless it is blank or a follow-UI spelling; those keep the
  // configuration's effective voice language.
  if (voice_lang && !trim(*voice_lang).empty() && !follow_ui_spelling(*voice_lang))
    language = normalize_clock_language(*voice_lang);
  // Cut to 256 characters as in sync_poetic_voice, so the key recorded below can match what a
  // later sync computes.
  const std::string text = trim_to_chars(poetic_text ? *poetic_text : config.audio.poetic_custom_text, 256);

  // A completion-voice sync writes the same cache and key: one at a time.
  std::lock_guard hold(state.poetic_voice_memo.lock);
  std::string error;
  if (!write_cache_file(poetic_voice_adpcm_path(), *bytes, error))
    return fail("Failed caching custom voice ADPCM locally: " + error);
  // The WAV cache is rebuilt from the decoded ADPCM. When the bytes do not decode, the old WAV is
  // removed so it cannot sit beside a different ADPCM clip. A failed WAV write is ignored.
  if (auto samples = decode_ima_adpcm(*bytes)) {
    (void)write_cache_file(poetic_voice_cache_path(), build_wav(16000, *samples), error);
  } else {
    std::error_code ignored;
    fs::remove(poetic_voice_cache_path(), ignored);
  }
  auto uploaded = upload_custom_voice(state, settings, *bytes, language, text);
  if (!uploaded) return fail(uploaded.error());
  const DeviceConfigV1 stored = store_config_change(state, [&](DeviceConfigV1& c) {
    c.custom_voice_bytes = bytes->size();
    c.sync_via = uploaded->via;
  });
  // Recorded only after a successful upload and store, keyed on the stored configuration, so a
  // later sync with the same configuration, language and text takes the fast path.
  state.poetic_voice_key.set(voice_cache_key(stored, language, text));
  return ordered_json{{"ok", true},
                      {"via", uploaded->via},
                      {"detail", uploaded->detail},
                      {"voice_lang", language},
                      {"poetic_text", text},
                      {"adpcm_bytes", bytes->size()},
                      {"duration_ms", adpcm_duration_ms(bytes->size())},
                      {"device_config", device_config_json(stored)}};
}

Result<ordered_json> synthesize_and_push_poetic_voice(AppState& state, const std::string& lang,
                                                      const std::string& custom_text,
                                                      std::optional<bool> preview_on_desktop,
                                                      std::optional<bool> test_on_clock) {
  const DesktopSettings settings = settings_snapshot(state);
  const DeviceConfigV1 config = device_config_snapshot(state);
  // Forced, so neither the cached file nor the memo is reused and a fresh clip is always prepared.
  auto outcome = sync_poetic_voice(state, settings, config, lang, custom_text, true);
  if (!outcome) return fail(outcome.error());
  const std::string folded = normalize_clock_language(outcome->language);
  const DeviceConfigV1 stored = store_config_change(state, [&](DeviceConfigV1& c) {
    // follow_ui is kept only while the UI language gives the same language; otherwise the clip's
    // language is pinned.
    const bool keep_follow = c.audio.voice_lang == "follow_ui" && normalize_clock_language(c.system.ui_lang) == folded;
    c.audio.voice_lang = keep_follow ? "follow_ui" : folded;
    c.audio.poetic_custom_text = trim_to_chars(custom_text, 256);
    // The byte count is stored even when the clip never reached the clock; sync_via changes only
    // when it did.
    c.custom_voice_bytes = outcome->adpcm.size();
    if (outcome->via) c.sync_via = *outcome->via;
  });

  bool played_on_mac = false;
  // The desktop preview needs the WAV; an outcome without one is not played.
  if (preview_on_desktop.value_or(false) && outcome->wav)
    played_on_mac = play_on_desktop(*outcome->wav, desktop_volume(stored));
  bool played_on_clock = false;
  // The clock test runs only when the clip reached the clock. The "voice" audio test is tried
  // first, and the raw ADPCM is pushed only if that test fails.
  if (test_on_clock.value_or(false) && outcome->via) {
    if (run_clock_audio_test(state, settings, "voice")) {
      played_on_clock = true;
    } else {
      played_on_clock = push_adpcm_to_clock(std::chrono::steady_clock::now(), state.link, settings.clock_url,
                                            settings.transport_mode, settings.preferred_usb_port, outcome->adpcm)
                            .ok();
    }
  }
  // The command succeeds when the clip reached the clock, or else only when the desktop played it;
  // "local-cache" marks a clip that stayed on this machine.
  return ordered_json{{"ok", outcome->via ? true : played_on_mac},
                      {"via", outcome->via.value_or("local-cache")},
                      {"lang", outcome->language},
                      {"voice_used", outcome->voice_used},
                      {"text_used", outcome->text_used},
                      {"adpcm_bytes", outcome->adpcm.size()},
                      {"duration_ms", outcome->duration_ms},
                      {"detail", outcome->detail},
                      {"played_on_mac", played_on_mac},
                      {"played_on_clock", played_on_clock},
                      {"device_config", device_config_json(stored)}};
}

Result<ordered_json> preview_music_clip(AppState& state, const std::string& clip_base64) {
  // The clip is validated before anything is pushed; success replies with JSON null.
  auto clip = validate_clock_clip(clip_base64);
  if (!clip) return fail(clip.error());
  const DesktopSettings settings = settings_snapshot(state);
  auto pushed = push_adpcm_to_clock(std::chrono::steady_clock::now(), state.link, settings.clock_url,
                                    settings.transport_mode, settings.preferred_usb_port, *clip);
  if (!pushed) return fail(pushed.error());
  return ordered_json(nullptr);
}

Result<std::string> preview_character_voice(AppState& state, const std::string& text, const std::string& tts_voice,
                                            std::uint32_t tts_rate) {
  const std::uint64_t cloud_session = cloud_session_count(state);  // before the token is read
  DesktopSettings request = settings_snapshot(state);
  if (!trim(tts_voice).empty()) request.tts_voice = tts_voice;
  // The same 90 to 320 range as voice_request_for_agent; other rates keep the settings' rate.
  if (tts_rate >= 90 && tts_rate <= 320) request.tts_rate = tts_rate;
  auto audio = synthesize_with_provider(text, request);
  if (!audio) return fail(audio.error());
  // The credits are stored with the session count taken before synthesis.
  store_cloud_credits_balance(state, audio->credits, cloud_session);
  // A private, unique file that the player deletes once it has read it.
  auto path = temp_file_path("klvy_preview", "wav");
  if (!path) return fail("Failed writing preview wav: " + path.error());
  std::string error;
  if (!write_cache_file(*path, audio->wav, error)) return fail("Failed writing preview wav: " + error);
  auto played = play_staged_audio_file(*path, desktop_volume(device_config_snapshot(state)));
  if (!played) return fail(played.error());
  // The reply is the synthesis label, given only after playback succeeds.
  return audio->label;
}

}  // namespace kh

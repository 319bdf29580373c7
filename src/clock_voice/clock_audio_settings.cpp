/*
 * Applies volume and mute changes and speaks text or a cloud voice sample on the clock.
 * apply_audio_settings updates the live clock state, the tray mute item and the stored device
 * configuration, then pushes the values to the clock, falling back to a local-only result where
 * allowed. speak_text_on_clock and audition_cloud_voice synthesise speech, store the cloud credit
 * balance against a session counted before the settings were read, and send the WAV through
 * push_wav. Every push goes over the link, URL, transport and USB port of the settings snapshot.
 */
#include "clock_voice/clock_audio_settings.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>

#include "state/app_state.h"
#include "state/glint_state.h"
#include "state/shared_stores.h"
#include "audio/toolkit.h"
#include "clock_voice/speech_push.h"
#include "core/language.h"
#include "core/text.h"
#include "device_config/clock_actions.h"
#include "device_config/device_config_store.h"
#include "speech/synthesis.h"
#include "speech/system_voice.h"

namespace kh {

namespace {

// Encodes without a prelude and pushes with the settings' link.
Result<CommandResult> push_wav(AppState& state, const DesktopSettings& settings, const std::string& wav) {
  auto clip = encode_wav_to_adpcm(wav);
  // Encoding errors are returned as they are, without a push.
  if (!clip) return fail(clip.error());
  return push_adpcm_to_clock(std::chrono::steady_clock::now(), state.link, settings.clock_url,
                             settings.transport_mode, settings.preferred_usb_port, *clip);
}

// Lowers A–Z only; other bytes stay, so "Recording" becomes "recording".
std::string ascii_lower_copy(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

}  // namespace

Result<CommandResult> apply_audio_settings(AppState& state, std::uint8_t volume, bool muted,
                                           std::optional<bool> tts_enabled, bool require_device) {
  const DesktopSettings settings = settings_snapshot(state);
  // Volumes above 100 become 100, e.g. 150 → 100.
  const std::uint8_t capped = std::min<std::uint8_t>(volume, 100);

  // Read inside the state write, so the decision below uses the same snapshot the page was sent.
  bool connected = false;
  // Sent while the lock is held, so two changes reach the page in the order they were made.
  state.glint_state.write([&](GlintState& glint) {
    glint.volume = capped;
    glint.muted = muted;
    // TTS stays unchanged when no value is given.
    if (tts_enabled) glint.tts_enabled = *tts_enabled;
    (void)emit_glint_state(state, glint);
    connected = glint.connected;
  });

  // The tray's checked mark follows `muted` only when the item exists and has a set_checked
  // callback.
  if (auto item = state.tray_mute_item.read(); item && *item && (*item)->set_checked) (*item)->set_checked(muted);

  std::optional<DeviceConfigV1> stored;
  // The configuration is written to file under its lock and copied out; the event is emitted after
  // the lock is released.
  state.device_config.write([&](DeviceConfigV1& config) {
    config.audio.volume_pct = capped;
    config.audio.muted = muted;
    config.updated_at = local_timestamp();
    (void)write_device_config_file(config);
    stored = config;
  });
  if (stored) (void)emit_device_config_event(state, *stored);

  // A disconnected clock with no device required gives a local success and no push.
  if (!connected && !require_device)
    return CommandResult{true, "local", fmt::format("Updated local audio: volume={}%, muted={}", capped, muted),
                         std::nullopt};
  auto pushed = push_clock_audio_settings(
      state, ClockTarget{settings.clock_url, settings.transport_mode, settings.preferred_usb_port}, capped, muted);
  if (pushed) return pushed;
  // With require_device, a failed clock push is an error; otherwise it is a local success naming
  // the deferred error.
  if (require_device) return fail(pushed.error());
  return CommandResult{true, "local", fmt::format("Updated local audio (clock sync deferred: {})", pushed.error()),
                       std::nullopt};
}

Result<CommandResult> speak_text_on_clock(AppState& state, const std::string& text) {
  const std::uint64_t cloud_session = cloud_session_count(state);  // before the token is read
  const DesktopSettings settings = settings_snapshot(state);
  const DeviceConfigV1 config = device_config_snapshot(state);
  // No voice override is passed, so the voice follows the settings and configuration.
  auto audio = synthesize_tts(text, settings, config, std::nullopt);
  if (!audio) return fail(audio.error());
  store_cloud_credits_balance(state, audio->credits, cloud_session);
  // The prefix alone is 14 characters, so it also settles the length rule.
  if (audio->label.rfind("macos-fallback", 0) == 0)
    (void)state.emit("glint://voice-fallback", nlohmann::ordered_json{{"kind", "tts"}, {"voice", audio->label}});
  auto pushed = push_wav(state, settings, audio->wav);
  if (!pushed) return fail(pushed.error());
  // The voice label is appended to the push detail.
  pushed->detail = fmt::format("{} (Voice: {})", pushed->detail, audio->label);
  return pushed;
}

Result<CloudVoiceAudition> audition_cloud_voice(AppState& state, const std::string& voice_id,
                                                const std::string& provider_id, const std::string& locale) {
  const std::uint64_t cloud_session = cloud_session_count(state);  // before the token is read
  DesktopSettings settings = settings_snapshot(state);
  const GlintState glint = state.glint_state.read_or(GlintState{});
  // Refused unless the clock is connected, audio-ready, TTS-enabled, unmuted, above volume 0 and
  // not recording.
  if (!glint.connected || !glint.audio_ready || !glint.tts_enabled || glint.muted || glint.volume == 0 ||
      ascii_lower_copy(glint.voice_state) == "recording")
    return fail("Device audio is unavailable. Check the connection, volume and TTS settings.");
  const std::string language = normalize_clock_language(locale);
  // The sample is the built-in completion phrase in the normalised language.
  const std::string phrase = builtin_completion_phrase(language).phrase;
  settings.language = language;
  // The voice and provider IDs are cut to 128 and 64 characters; these overrides live only in this
  // local settings copy.
  settings.cloud_tts_voice = trim_to_chars(voice_id, 128);
  settings.cloud_tts_provider = trim_to_chars(provider_id, 64);
  auto audio = synthesize_cloud_tts(phrase, settings, language);
  if (!audio) return fail(audio.error());
  store_cloud_credits_balance(state, audio->audio.credits, cloud_session);
  auto pushed = push_wav(state, settings, audio->audio.wav);
  if (!pushed) return fail(pushed.error());
  // Reports the voice label, the provider and the transport the clock push used.
  return CloudVoiceAudition{audio->audio.label, audio->provider, pushed->via};
}

}  // namespace kh

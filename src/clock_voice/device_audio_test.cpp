/*
 * Runs the device audio test: it reads the request and may apply a new volume and mute to the
 * stored configuration, the clock state, the tray and the clock. It then picks a language and text
 * and brings the completion voice up to date when the mode needs it. Next it runs the clock's own
 * test, with a chime or an ADPCM push as fallbacks on a connected clock. It may also play the same
 * sound on the desktop. All decisions start from snapshots taken once at the beginning. Stored
 * changes go through the store's write lock and are announced afterwards.
 */
#include "clock_voice/device_audio_test.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "state/app_state.h"
#include "state/glint_state.h"
#include "state/shared_stores.h"
#include "audio/tones.h"
#include "audio/toolkit.h"
#include "clock_voice/poetic_voice_sync.h"
#include "clock_voice/speech_push.h"
#include "core/json_record.h"
#include "core/language.h"
#include "core/text.h"
#include "device_config/clock_actions.h"
#include "device_config/config_mirror.h"
#include "device_config/device_config_store.h"
#include "device_ops/clock_audio_ops.h"
#include "speech/host_playback.h"

namespace kh {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// read_at's indexes and the array form of a request share this order. For example, ["voice", true]
// sets mode to voice and play_on_mac to true and leaves the rest at their defaults.
constexpr const char* kFields[] = {"mode", "play_on_mac", "fallback_to_mac", "lang", "poetic_custom_text",
                                   "volume_pct", "muted"};

template <class T>
Status read_field(const json& value, const char* key, T& out) {
  // On a bad value the output field stays unchanged, and the error names the key.
  auto read = json_record::from_json<T>(value);
  if (!read) return fail(fmt::format("invalid value for `{}`: {}", key, read.error()));
  out = std::move(*read);
  return {};
}

// Fields whose null means absent keep their default.
Status read_at(const json& value, std::size_t index, DeviceAudioTestRequest& request) {
  const char* key = kFields[index];
  // Only the first three cases treat null as absent; the optional fields go to from_json as they
  // are. Every index from 6 up reads muted, so callers must keep index below the size of kFields.
  switch (index) {
    case 0: return value.is_null() ? Status{} : read_field(value, key, request.mode);
    case 1: return value.is_null() ? Status{} : read_field(value, key, request.play_on_mac);
    case 2: return value.is_null() ? Status{} : read_field(value, key, request.fallback_to_mac);
    case 3: return read_field(value, key, request.lang);
    case 4: return read_field(value, key, request.poetic_custom_text);
    case 5: return read_field(value, key, request.volume_pct);
    default: return read_field(value, key, request.muted);
  }
}

std::string fold_mode(const std::string& mode) {
  // For example, " Voice " gives "voice" and "SIGNATURE" gives "signature". An empty or unknown
  // mode, such as "chime", gives "full".
  const std::string folded = ascii_lower(trim(mode));
  return folded == "voice" || folded == "signature" ? folded : "full";
}

bool play_on_desktop(const std::string& wav, std::uint8_t volume) {
  try {
    // Playback runs on its own thread, but get() waits for it, so the call still blocks; that wait
    // is what keeps the by-reference capture valid. Any exception from the launch or from playback
    // yields false. A volume of 0 reports false even when playback succeeded.
    auto started = std::async(std::launch::async, [&] { return play_wav_bytes_on_host(wav, volume); });
    return started.get().ok() && volume > 0;
  } catch (...) {
    return false;
  }
}

// Changes the configuration as stored now, not the copy taken at the start, so that a save made
// during a long sync is not undone; writes it and announces it.
template <class Change>
void change_stored_config(AppState& state, Change&& change, bool stamp) {
  std::optional<DeviceConfigV1> stored;
  // The change, the stamp, the file write and the copy all happen under one write lock, so they
  // see one state. The file write's result is dropped.
  state.device_config.write([&](DeviceConfigV1& live) {
    change(live);
    if (stamp) live.updated_at = local_timestamp();
    (void)write_device_config_file(live);
    stored = live;
  });
  // The event is sent from the copy after the lock is released.
  if (stored) (void)emit_device_config_event(state, *stored);
}

}  // namespace

Result<DeviceAudioTestRequest> read_device_audio_test_request(const json* value, const json_record::ReadCtx& where) {
  DeviceAudioTestRequest request;
  // A missing or null value gives the defaults of DeviceAudioTestRequest.
  if (value == nullptr || value->is_null()) return request;
  if (value->is_array()) {
    // An array may be shorter than kFields and then fills only its leading fields, but it may not
    // be longer. The first bad element ends the read.
    if (value->size() > std::size(kFields)) return fail("invalid length for the audio test request");
    for (std::size_t i = 0; i < value->size(); ++i)
      if (auto read = read_at((*value)[i], i, request); !read) return fail(read.error());
    return request;
  }
  if (!value->is_object()) return fail("invalid type: expected an audio test request object or array");
  // Keys are visited in field order, not in the object's order, and unlisted keys are ignored.
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    auto it = value->find(kFields[i]);
    if (it == value->end()) continue;
    if (where.repeated(kFields[i])) return fail(fmt::format("duplicate field `{}`", kFields[i]));
    if (auto read = read_at(*it, i, request); !read) return fail(read.error());
  }
  return request;
}

Result<ordered_json> run_device_audio_test(AppState& state, const DeviceAudioTestRequest& request) {
  const std::string mode = fold_mode(request.mode);
  const DesktopSettings settings = settings_snapshot(state);
  // The local config copy carries the requested changes for the rest of the test; the store is
  // written separately.
  DeviceConfigV1 config = device_config_snapshot(state);
  const GlintState clock = glint_state_snapshot(state);
  const ClockTarget target{settings.clock_url, settings.transport_mode, settings.preferred_usb_port};

  // A level counts as given when either field is present. A volume_pct over 100 is clamped, so 150
  // becomes 100. The clamped value is what the store, the clock state and the clock receive.
  const bool level_given = request.volume_pct || request.muted;
  if (request.volume_pct) config.audio.volume_pct = std::min<std::uint8_t>(*request.volume_pct, 100);
  if (request.muted) config.audio.muted = *request.muted;
  if (level_given) {
    auto set_level = [&](DeviceConfigV1& c) {
      c.audio.volume_pct = config.audio.volume_pct;
      c.audio.muted = config.audio.muted;
    };
    std::optional<DeviceConfigV1> stored;
    state.device_config.write([&](DeviceConfigV1& live) {
      set_level(live);
      live.updated_at = local_timestamp();
      (void)write_device_config_file(live);
      stored = live;
    });
    // Sent while the lock is held, so two changes reach the page in the order they were made.
    state.glint_state.write([&](GlintState& glint) {
      glint.volume = config.audio.volume_pct;
      glint.muted = config.audio.muted;
      (void)emit_glint_state(state, glint);
    });
    // The tray is updated only when a mute item exists and has a set_checked callback.
    if (auto item = state.tray_mute_item.read(); item && *item && (*item)->set_checked)
      (*item)->set_checked(config.audio.muted);
    if (stored) (void)emit_device_config_event(state, *stored);
  }
  // The desktop volume is 0 when muted, otherwise the configured volume; for example, 70 unmuted
  // gives 70.
  const std::uint8_t desktop_volume = config.audio.muted ? 0 : std::min<std::uint8_t>(config.audio.volume_pct, 100);
  // The clock gets the level when it is reported connected, or whenever the request changed the
  // level. The outcome is ignored.
  if (clock.connected || level_given)
    (void)push_clock_audio_settings(state, target, std::min<std::uint8_t>(config.audio.volume_pct, 100),
                                    config.audio.muted);

  std::string language = effective_voice_language(config);
  // A blank lang keeps the configured voice language. "follow_ui", in any letter case, asks for
  // that same language; any other value is normalised.
  if (request.lang && !trim(*request.lang).empty())
    language = ascii_lower(trim(*request.lang)) == "follow_ui" ? effective_voice_language(config)
                                                                : normalize_clock_language(trim(*request.lang));
  // A custom text is cut to 256 characters; without one, the stored text is used.
  const std::string text =
      request.poetic_custom_text ? trim_to_chars(*request.poetic_custom_text, 256) : config.audio.poetic_custom_text;

  std::optional<PoeticVoiceSyncOutcome> voice;
  // The voice mode always needs the poetic voice, the full mode only when the configuration plays
  // it on completion, and the signature mode never.
  const bool wants_voice = mode == "voice" || (mode == "full" && config.audio.play_poetic_voice_on_done);
  if (wants_voice) {
    auto synced = sync_poetic_voice(state, settings, config, language, text, false);
    // A sync failure ends a voice test, but a full test goes on without a voice.
    if (!synced && mode == "voice") return fail(synced.error());
    if (synced) {
      voice = std::move(*synced);
      // When the synced clip's size differs from the recorded byte count, both the local copy and
      // the stored configuration are updated, without a new updated_at.
      if (config.custom_voice_bytes != std::optional<std::uint64_t>(voice->adpcm.size())) {
        config.custom_voice_bytes = voice->adpcm.size();
        change_stored_config(state, [&](DeviceConfigV1& live) { live.custom_voice_bytes = voice->adpcm.size(); }, false);
      }
    }
  }

  bool played_on_clock = false;
  std::string synced_via;
  std::string detail;
  // The clock's own test runs first; its error stays as the detail if nothing else plays.
  auto tested = run_clock_audio_test(state, settings, mode);
  if (tested) {
    played_on_clock = true;
    synced_via = tested->via;
    detail = tested->detail;
  } else {
    detail = tested.error();
    if (clock.connected) {
      // Fallbacks run only on a connected clock. In full mode both the done chime and the ADPCM
      // push can run, and a successful push overwrites the chime's via and detail. Each fallback's
      // via gets "-legacy".
      if (mode != "voice") {
        if (auto chime = send_clock_chime(state, settings, "done")) {
          played_on_clock = true;
          synced_via = chime->via + "-legacy";
          detail = chime->detail;
        }
      }
      if (mode != "signature" && voice) {
        if (auto pushed = push_adpcm_to_clock(std::chrono::steady_clock::now(), state.link, settings.clock_url,
                                              settings.transport_mode, settings.preferred_usb_port, voice->adpcm)) {
          played_on_clock = true;
          synced_via = pushed->via + "-legacy";
          detail = pushed->detail;
        }
      }
    }
  }

  bool played_on_mac = false;
  // Desktop playback runs when asked, or as a fallback when the clock did not play.
  if (request.play_on_mac || (!played_on_clock && request.fallback_to_mac)) {
    std::optional<std::string> wav;
    if (mode == "signature") {
      auto samples = render_signature_sound(config, config.audio.signature_sound);
      if (!samples.empty()) wav = build_wav(16000, samples);
    } else if (voice && voice->wav) {
      wav = *voice->wav;
      // In full mode with the signature enabled, the signature and the voice resampled to 16 kHz
      // are joined into one 16 kHz WAV. If the voice WAV cannot be parsed, the voice plays alone.
      // A full test without a voice has nothing to play.
      if (mode == "full" && config.audio.play_signature_on_done) {
        if (auto pcm = parse_wav(*voice->wav)) {
          wav = build_wav(16000, join_with_gap(render_signature_sound(config, config.audio.signature_sound),
                                               resample_to_16k(pcm->sample_rate, pcm->samples)));
        }
      }
    }
    if (wav) played_on_mac = play_on_desktop(*wav, desktop_volume);
  }

  // When both the clock and the desktop played, the clock's via gets "+mac"; the desktop alone
  // gives "mac-local". When neither played, the test fails with the last detail or a generic
  // message. Playing only on the desktop still counts as success.
  if (played_on_clock && played_on_mac) synced_via += "+mac";
  else if (played_on_mac) synced_via = "mac-local";
  else if (!played_on_clock)
    return fail(detail.empty() ? "Audio test failed (clock unreachable and local playback unavailable)" : detail);

  // The voice fields are null when no voice was synced.
  return ordered_json{{"ok", true},
                      {"mode", mode},
                      {"synced_via", synced_via},
                      {"detail", detail},
                      {"played_on_clock", played_on_clock},
                      {"played_on_mac", played_on_mac},
                      {"voice_used", voice ? ordered_json(voice->voice_used) : ordered_json(nullptr)},
                      {"text_used", voice ? ordered_json(voice->text_used) : ordered_json(nullptr)},
                      {"adpcm_bytes", voice ? ordered_json(voice->adpcm.size()) : ordered_json(nullptr)}};
}

}  // namespace kh

/*
 * Prepares the completion-voice clip and brings it to the clock. sync_poetic_voice builds a voice
 * key from the configuration, the normalised language and the text cut to 256 characters, and
 * holds the memo lock for the whole run. When the clock's last synced key matches and the cached
 * ADPCM file has a usable size, it answers from that file. Otherwise it reuses the in-memory memo
 * or calls prepare_clip (cloud voice, with optional fallback to the system voice) and rewrites
 * both cache files. It then either pushes a configuration that selects a built-in flash voice or
 * uploads the ADPCM, and records the key only when that transfer succeeds.
 */
#include "clock_voice/poetic_voice_sync.h"

#include <fmt/core.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "state/app_state.h"
#include "state/glint_state.h"
#include "audio/clip_fitting.h"
#include "audio/toolkit.h"
#include "core/clock_identity.h"
#include "core/language.h"
#include "core/paths.h"
#include "core/text.h"
#include "device_config/clock_actions.h"
#include "device_config/clock_sync.h"
#include "device_config/config_mirror.h"
#include "device_config/device_config_store.h"
#include "device_config/normalizer.h"
#include "device_ops/clock_audio_ops.h"
#include "speech/completion_clips.h"
#include "speech/synthesis.h"
#include "speech/system_voice.h"

namespace kh {

namespace {

namespace fs = std::filesystem;

// Used only when the configured system voice name is blank after trimming.
constexpr const char* kDefaultPoeticVoice = "builtin:warm_female";

// Read in binary so the clip bytes come back unchanged; an unopenable file or a read error gives
// nullopt.
std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// Both cache files replaced whole; when either cannot be, neither stays, so the fast path never
// hands out an older clip, or one cut short, under the new clip's key.
void store_clip_files(const fs::path& wav_path, const fs::path& adpcm_path, const PoeticVoiceClip& clip) {
  // The ADPCM write is tried only when the WAV write succeeded; either failure removes both files.
  if (write_file_atomic(wav_path, clip.wav) && write_file_atomic(adpcm_path, clip.adpcm)) return;
  std::error_code ignored;
  fs::remove(adpcm_path, ignored);
  fs::remove(wav_path, ignored);
}

// The cached clip, only when its size is usable; the size is checked before anything is read.
std::optional<std::string> usable_cached_clip(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // The size comes from file metadata, so an out-of-range file is never read; usable means 4 to
  // 32768 bytes inclusive.
  if (error || size < 4 || size > kPoeticVoiceBudgetBytes) return std::nullopt;
  auto bytes = read_whole_file(path);
  // Checked again on the bytes actually read, since the file can change between the size query and
  // the read.
  if (!bytes || bytes->size() < 4 || bytes->size() > kPoeticVoiceBudgetBytes) return std::nullopt;
  return bytes;
}

// The voice a cached clip was made with, as far as the configuration tells.
std::string cached_voice(const DeviceConfigV1& config, const std::string& language) {
  // A cloud voice id counts only in cloned mode or with the cloud engine. Built-in references are
  // reported in canonical form, then any trimmed system voice name, and last the language's
  // built-in phrase voice.
  const std::string cloud_voice = trim(config.audio.tts_voice_id);
  if (!cloud_voice.empty() && (normalize_sound_mode(config.audio.sound_mode) == "cloned" ||
                               normalize_voice_engine(config.audio.voice_engine) == "cloud"))
    return cloud_voice;
  if (is_builtin_voice_ref(config.audio.system_voice_name))
    return canonical_builtin_voice_id(config.audio.system_voice_name);
  const std::string system_voice = trim(config.audio.system_voice_name);
  if (!system_voice.empty()) return system_voice;
  return builtin_completion_phrase(language).voice;
}

// fell_back is true only when the cloud was tried, failed, and the settings allowed the local
// fallback.
struct PreparedClip {
  PoeticVoiceClip clip;
  bool fell_back = false;
};

// Synthesise, parse the WAV, resample to 16 kHz, trim silence to fit the byte budget, rebuild a 16
// kHz WAV and encode it to ADPCM. Duration truncates: 24000 fitted samples give 24000 * 1000 /
// 16000 = 1500 ms.
Result<PoeticVoiceClip> cloud_clip(const DesktopSettings& settings, const DeviceConfigV1& config,
                                   const std::string& language, const std::string& text) {
  auto audio = synthesize_tts(text, settings, config, language);
  if (!audio) return fail(audio.error());
  auto pcm = parse_wav(audio->wav);
  if (!pcm) return fail(pcm.error());
  const auto fitted = trim_silence_to_budget(resample_to_16k(pcm->sample_rate, pcm->samples), kPoeticVoiceBudgetBytes);
  std::string wav = build_wav(16000, fitted);
  auto adpcm = encode_wav_to_adpcm(wav);
  if (!adpcm) return fail(adpcm.error());
  return PoeticVoiceClip{language, audio->label, text, std::move(wav), std::move(*adpcm),
                         fitted.size() * 1000 / 16000};
}

Result<PreparedClip> prepare_clip(const DesktopSettings& settings, const DeviceConfigV1& config,
                                  const std::string& language, const std::string& cut_text,
                                  const std::string& spoken_text) {
  const std::string mode = normalize_sound_mode(config.audio.sound_mode);
  const std::string engine = normalize_voice_engine(config.audio.voice_engine);
  PreparedClip prepared;
  // The cloud is tried for cloned mode, or human mode with the cloud engine. It speaks
  // spoken_text, while the local fallback below speaks cut_text.
  if (mode == "cloned" || (mode == "human" && engine == "cloud")) {
    auto clip = cloud_clip(settings, config, language, spoken_text);
    if (clip) {
      prepared.clip = std::move(*clip);
      return prepared;
    }
    // Without the fallback setting the cloud error is the result; with it, control goes on to the
    // system voice.
    if (!settings.cloud_fallback_to_local) return fail(clip.error());
    prepared.fell_back = true;
  }
  // Blankness is tested on the trimmed name, but a non-blank name is passed untrimmed.
  const std::string voice =
      trim(config.audio.system_voice_name).empty() ? kDefaultPoeticVoice : config.audio.system_voice_name;
  // An exception from synthesis becomes an ordinary error carrying this prefix.
  try {
    auto clip = synthesize_poetic_clip(language, cut_text, voice, kPoeticVoiceBudgetBytes);
    if (!clip) return fail(clip.error());
    prepared.clip = std::move(*clip);
  } catch (const std::exception& e) {
    return fail(std::string("poetic_voice_synth_join_err: ") + e.what());
  }
  return prepared;
}

}  // namespace

// on_done_mode is compared exactly as stored; only the sound mode is normalised first.
bool needs_poetic_voice(const DeviceConfigV1& config) {
  return config.audio.on_done_mode == "phrase" && normalize_sound_mode(config.audio.sound_mode) != "mechanical";
}

fs::path poetic_voice_cache_path() { return app_data_dir() / "poetic_voice_latest.wav"; }

// The first 4 bytes are not counted, and each remaining byte gives two samples at 16 kHz. For
// example, 8004 bytes give 8000 * 2 = 16000 samples, which is 1000 ms. Fewer than 4 bytes give 0.
std::uint64_t adpcm_duration_ms(std::size_t bytes) {
  if (bytes < 4) return 0;
  return static_cast<std::uint64_t>(std::llround(static_cast<double>((bytes - 4) * 2) / 16000.0 * 1000.0));
}

Result<PoeticVoiceSyncOutcome> sync_poetic_voice(AppState& state, const DesktopSettings& settings,
                                                 const DeviceConfigV1& config, const std::string& language_wanted,
                                                 const std::string& text, bool force) {
  const fs::path adpcm_path = poetic_voice_adpcm_path();
  const fs::path wav_path = poetic_voice_cache_path();
  const std::string language = normalize_clock_language(language_wanted);
  const std::string cut_text = trim_to_chars(text, 256);
  // The same key is written to poetic_voice_key after a successful transfer and stored in the
  // memo, so all three comparisons below use one value.
  const std::string key = voice_cache_key(config, language, cut_text);

  // Held until return, which covers the cache files, the memo and the transfer;
  // upload_custom_voice_command takes the same lock before it writes the same files and key.
  std::lock_guard hold(state.poetic_voice_memo.lock);

  // A key that is unset or unreadable reads as nullopt, which never equals a key, so the fast path
  // is skipped.
  if (!force && state.poetic_voice_key.read_or(std::nullopt) == std::optional<std::string>(key)) {
    // An unusable file falls through to preparing a new clip, even though the key matched.
    if (auto adpcm = usable_cached_clip(adpcm_path)) {
      PoeticVoiceSyncOutcome cached;
      cached.language = language;
      cached.voice_used = cached_voice(config, language);
      // Built-in completion text is reported as the language's phrase rather than the stored text.
      cached.text_used = is_builtin_completion_text(cut_text) ? builtin_completion_phrase(language).phrase : cut_text;
      cached.duration_ms = adpcm_duration_ms(adpcm->size());
      cached.adpcm = std::move(*adpcm);
      // The WAV is optional here; a missing or unreadable WAV file leaves it absent.
      cached.wav = read_whole_file(wav_path);
      cached.via = "cached";
      cached.detail = "Cached poetic voice already synced";
      return cached;
    }
  }

  const std::string mode = normalize_sound_mode(config.audio.sound_mode);
  const std::string engine = normalize_voice_engine(config.audio.voice_engine);
  // Empty text is spoken as the language's built-in completion phrase.
  const std::string spoken = cut_text.empty() ? builtin_completion_phrase(language).phrase : cut_text;

  PreparedClip prepared;
  auto& memo = state.poetic_voice_memo.memo;
  // A clip prepared earlier in this process under the same key is reused without synthesis unless
  // forced; this path does not rewrite the cache files.
  if (!force && memo && memo->key == key) {
    prepared = {memo->clip, memo->fell_back};
  } else {
    auto fresh = prepare_clip(settings, config, language, cut_text, spoken);
    if (!fresh) return fail(fresh.error());
    prepared = std::move(*fresh);
    (void)create_dir_all(wav_path.parent_path());
    // A failed write leaves no cache files, so the next fast path misses, but this sync still goes
    // on with the clip in memory.
    store_clip_files(wav_path, adpcm_path, prepared.clip);
    // The memo is set before the transfer, so a retry after a failed upload reuses this clip.
    memo = PoeticVoiceMemo{key, prepared.fell_back, prepared.clip};
  }

  const GlintState clock = state.glint_state.read_or(GlintState{});
  // The live clock's firmware version wins; the configuration's version is used only when the live
  // one is blank.
  const std::string version = trim(clock.fw_version).empty() ? config.device.fw_version : clock.fw_version;
  // The flash path needs a connected clock on 2.4.1 or later and a built-in system voice with
  // built-in text, with no cloud fallback. The clock then needs only the configuration change, not
  // the clip.
  const bool flash = clock.connected && firmware_at_least(version, 2, 4, 1) && !prepared.fell_back &&
                     mode == "human" && engine == "system" && is_builtin_voice_ref(config.audio.system_voice_name) &&
                     is_builtin_completion_text(cut_text);

  PoeticVoiceSyncOutcome outcome;
  const PoeticVoiceClip& clip = prepared.clip;
  outcome.language = clip.language;
  outcome.voice_used = clip.voice;
  outcome.text_used = clip.text;
  outcome.adpcm = clip.adpcm;
  // An empty WAV leaves outcome.wav absent rather than set to an empty string.
  if (!clip.wav.empty()) outcome.wav = clip.wav;
  outcome.duration_ms = clip.duration_ms;

  if (flash) {
    DeviceConfigV1 selected = config;
    const std::string voice_id = canonical_builtin_voice_id(config.audio.system_voice_name);
    selected.audio.system_voice_name = voice_id;
    selected.audio.poetic_custom_text = cut_text;
    // follow_ui is kept only while it still yields this language. For example, with a UI language
    // of en and a language of de, voice_lang becomes "de".
    const bool keep_follow = config.audio.voice_lang == "follow_ui" &&
                             language == normalize_clock_language(config.system.ui_lang);
    selected.audio.voice_lang = keep_follow ? "follow_ui" : language;
    auto pushed = push_device_config(
        state, ClockTarget{settings.clock_url, settings.transport_mode, settings.preferred_usb_port}, selected);
    if (pushed) {
      // The key is recorded only on success, so the next call with this key takes the fast path. A
      // failure returns the outcome with via absent and the error as detail.
      state.poetic_voice_key.set(key);
      outcome.via = pushed->via;
      outcome.detail = fmt::format("Synced builtin flash voice {} ({})", voice_id, language);
    } else {
      outcome.detail = pushed.error();
    }
    return outcome;
  }

  // Every other case uploads the ADPCM as the clock's custom voice.
  auto uploaded = upload_custom_voice(state, settings, clip.adpcm, clip.language, clip.text);
  if (uploaded) {
    state.poetic_voice_key.set(key);
    outcome.via = uploaded->via;
    outcome.detail = uploaded->detail;
  } else {
    outcome.detail = uploaded.error();
  }
  return outcome;
}

}  // namespace kh

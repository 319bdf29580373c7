/*
 * Produces the clip the clock plays on completion, as WAV plus ADPCM bytes. A built-in voice with
 * no text, or with the stock completion text, gets its pre-rendered ADPCM clip, which is decoded
 * back to samples. Any other text or voice is spoken through the system voice and fitted to a byte
 * budget. Fitting takes up to three steps: a take at the normal rate, then a faster take if the
 * first encodes too large, then trimming the kept take to the budget.
 */
#include "speech/completion_clips.h"

#include "audio/clip_fitting.h"
#include "audio/toolkit.h"
#include "core/language.h"
#include "core/text.h"
#include "device_config/normalizer.h"
#include "speech/system_voice.h"

namespace kh {

namespace {

PoeticVoiceClip make_clip(const std::string& language, std::string voice, std::string text,
                          const std::vector<std::int16_t>& samples, std::string adpcm) {
  return PoeticVoiceClip{language, std::move(voice), std::move(text), build_wav(kClockSampleRate, samples), std::move(adpcm),
                         samples.size() / 16};
}

}  // namespace

// Falls back in three steps: the exact language and voice, then warm_female in the same language,
// then the first clip of all, so an unknown voice still gets a clip; builtin_clips() must not be
// empty.
std::string_view builtin_phrase_clip(std::string_view language, std::string_view voice_id) {
  const std::string lang = normalize_clock_language(language);
  const std::string voice = canonical_builtin_voice_id(voice_id);
  for (const auto& clip : builtin_clips())
    if (lang == clip.language && voice == clip.voice) return clip.adpcm;
  for (const auto& clip : builtin_clips())
    if (lang == clip.language && std::string_view(clip.voice) == "builtin:warm_female") return clip.adpcm;
  return builtin_clips().front().adpcm;
}

Result<PoeticVoiceClip> synthesize_poetic_with_system_voice(const std::string& language, const std::string& text,
                                                            const std::string& voice, std::size_t budget,
                                                            const std::string& variant) {
  // The locale comes from the text itself, not from `language`, so a custom text is read in the
  // language it is written in.
  const std::string locale = detect_speech_locale(text, std::nullopt);
  auto first = windows_sapi_synthesize(text, voice, 195, locale, variant);
  if (!first) return Error{first.error()};
  // The first take is given no budget; only if its encoding exceeds `budget` do the steps below
  // fit it.
  std::vector<std::int16_t> samples = trim_silence_to_budget(first->samples, std::nullopt);
  auto adpcm = encode_wav_to_adpcm(build_wav(kClockSampleRate, samples));
  if (!adpcm) return Error{adpcm.error()};
  std::string voice_used = first->voice_used;

  if (adpcm->size() > budget) {
    // Faster speech first; a failing second take leaves the first one in place.
    if (auto second = windows_sapi_synthesize(text, voice, 235, locale, variant)) {
      auto fitted = trim_silence_to_budget(second->samples, budget);
      if (auto encoded = encode_wav_to_adpcm(build_wav(kClockSampleRate, fitted))) {
        samples = std::move(fitted);
        adpcm = std::move(encoded);
        voice_used = second->voice_used;
      }
    }
  }
  // Reached when the faster take failed or still encodes too large: the kept samples are cut to
  // the budget and re-encoded, and a failure here is returned; voice_used stays that of the kept
  // take.
  if (adpcm->size() > budget) {
    samples = trim_silence_to_budget(samples, budget);
    adpcm = encode_wav_to_adpcm(build_wav(kClockSampleRate, samples));
    if (!adpcm) return Error{adpcm.error()};
  }
  return make_clip(language, voice_used, text, samples, std::move(*adpcm));
}

Result<PoeticVoiceClip> synthesize_poetic_clip(std::string_view language_in, std::string_view text_in, std::string_view voice_in,
                                               std::size_t budget) {
  const std::string language = normalize_clock_language(language_in);
  const BuiltinPhrase phrase = builtin_completion_phrase(language);
  const std::string text = trim_to_chars(trim(text_in), 256);
  if (is_builtin_voice_ref(voice_in)) {
    const std::string voice = canonical_builtin_voice_id(voice_in);
    // The stored clip skips synthesis and the budget, and its text is the language's stock phrase
    // rather than `text`.
    if (trim(text).empty() || is_builtin_completion_text(text)) {
      const std::string_view stored = builtin_phrase_clip(language, voice);
      auto samples = decode_ima_adpcm(stored);
      if (!samples) return Error{samples.error()};
      return make_clip(language, voice, phrase.phrase, *samples, std::string(stored));
    }
    return synthesize_poetic_with_system_voice(language, text, map_builtin_voice_to_system(voice, language), budget,
                                               builtin_voice_variant(voice));
  }
  // A voice that is not built in gets no variant, and empty text falls back to the language's
  // completion phrase.
  return synthesize_poetic_with_system_voice(language, text.empty() ? phrase.phrase : text, trim(voice_in), budget);
}

}  // namespace kh

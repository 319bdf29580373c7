#pragma once
// The desktop's own voice (espeak-ng) and the rules every local synthesis shares: the locale of a
// text, the installed voice standing for each built-in voice id, and the built-in completion
// phrases of the clock languages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kh {

struct DesktopSettings;

// A synthesised 16 kHz mono WAV, the provider and voice label, the cloud credits when reported.
struct TtsAudio {
  std::string wav;
  std::string label;
  std::optional<std::int64_t> credits;
};

struct SystemSpeech {
  std::vector<std::int16_t> samples;  // 16 kHz
  std::string voice_used;
};

struct BuiltinPhrase {
  std::string voice;   // the language's default voice name
  std::string phrase;  // the completion phrase the built-in clips speak
};

// "en-US", "zh-CN" or "zh-TW": Han text votes by traditional and simplified marker characters;
// kana, Hangul or no Han at all give "en-US"; a tie goes to the interface language, else to the
// system language.
std::string detect_speech_locale(std::string_view text, const std::optional<std::string>& ui_language);

// The installed voice of the built-in id's family for the language, else the language's default
// voice name.
std::string map_builtin_voice_to_system(std::string_view voice_id, std::string_view language);

// The espeak-ng variant that gives each built-in voice its own colour.
std::string builtin_voice_variant(std::string_view voice_id);

// What espeak-ng's -v gets for a voice, locale, variant and text, as windows_sapi_synthesize
// chooses it: the chosen voice's file with the variant ("roa/fr+m3"), or empty for espeak-ng's
// default.
std::string espeak_voice_for(const std::string& voice, const std::string& locale, const std::string& variant,
                             std::string_view text);

BuiltinPhrase builtin_completion_phrase(std::string_view language);
bool is_builtin_completion_text(std::string_view text);

// Speaks the text with espeak-ng (text on stdin, killed past its deadline). The voice is chosen
// among the installed ones: name equal to or containing `voice` (not "auto"), else the voice of a
// default voice name's language (Kyoko: Japanese), else the locale's (Chinese: Mandarin read from
// pinyin), else espeak-ng's default. A Japanese, Chinese or Korean voice given a text without any
// character of its own script (kana or Han; Han; Hangul) gives way to the English voice, which
// reads Latin words as words. `variant` ("m3", ...) may be empty; it colours the chosen voice.
// Errors: "Failed invoking Windows System.Speech TTS: {}", "Windows SAPI TTS failed: {}",
// "Failed reading SAPI WAV: {}" and the WAV reader's.
Result<SystemSpeech> windows_sapi_synthesize(const std::string& text, const std::string& voice, std::int32_t rate_wpm,
                                             const std::string& locale, const std::string& variant = "");

// A request's text in the system voice: rate 90..320, locale detected, built-in ids mapped (their
// variant applied); in fall-back mode the voice is "auto". Label "{label}:{voice used}".
Result<TtsAudio> synthesize_with_system_voice(const std::string& text, const DesktopSettings& request,
                                              const std::string& label, bool fallback,
                                              const std::optional<std::string>& locale_hint);

}  // namespace kh

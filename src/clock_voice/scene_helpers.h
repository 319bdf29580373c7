#pragma once
// The small pieces the audio scenes draw on: named chime presets, the default confirm and notify
// lines, the voice that speaks for a coding agent, one scene line synthesised, a long line split
// into parts for streamed playback, the live check that streamed playback may go on, and how long
// a pushed clip keeps the clock busy.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/character_store.h"
#include "core/result.h"
#include "core/settings.h"
#include "state/device_config.h"
#include "speech/system_voice.h"

namespace kh {

struct AppState;

// 16 kHz samples of a named chime; unknown and empty names give the double beep. Every preset but
// "critical" plays at half level.
std::vector<std::int16_t> render_chime_preset(std::string_view name);

// The default lines of the confirm and notify scenes in a clock language (English when the
// language has none), with the language's default system-voice name.
BuiltinPhrase confirm_phrase(std::string_view language);
BuiltinPhrase notify_phrase(std::string_view language);

// The settings with the voice and rate of the character that speaks for the agent.
DesktopSettings voice_request_for_agent(DesktopSettings settings, const CharacterStore& store, std::string_view agent,
                                        std::string_view profile_id);

// Cuts a spoken line into at most four parts at punctuation (else white space or between CJK
// characters), the first short so that the clock starts speaking soon.
std::vector<std::string> split_speech_segments(std::string_view text);

// One scene line to a 16 kHz WAV: the AI service's own voice when preferred and the service is
// "openai", else the clock's speech as the configuration chooses it.
Result<TtsAudio> synthesize_scene_line(const std::string& text, const DesktopSettings& settings,
                                       const DeviceConfigV1& config, bool prefer_ai_voice);

// Whether a streamed announcement may go on: streaming on for a done scene that speaks, nothing
// muted, and the clock connected, not quiet and not recording. Reads the live configuration and
// clock state; a broken cell answers false.
bool scene_streaming_allowed(const AppState& state);

// The clip's play time plus 500 ms.
std::chrono::microseconds clip_play_wait(std::size_t clip_bytes);

// With the flag, a copy that speaks with the system voice; otherwise nothing.
std::optional<DeviceConfigV1> force_system_voice_config(bool flag, const DeviceConfigV1& config);

}  // namespace kh

#pragma once
// The completion voice: the clip the clock plays when a task completes. The four built-in voices
// have a pre-rendered clip of each clock language's completion phrase (rendered at build time);
// other texts and voices are spoken by the system voice and fitted into the caller's budget.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "state/poetic_voice_memo.h"

namespace kh {

struct BuiltinClip {
  const char* language;  // clock language
  const char* voice;     // canonical built-in voice id
  std::string_view adpcm;
};

// All 32 pre-rendered clips (generated source).
const std::vector<BuiltinClip>& builtin_clips();

// The clip of the folded language and canonical voice (warm_female for any other id).
std::string_view builtin_phrase_clip(std::string_view language, std::string_view voice_id);

// Blocking (one or two espeak-ng runs).
Result<PoeticVoiceClip> synthesize_poetic_clip(std::string_view language, std::string_view text, std::string_view voice,
                                               std::size_t budget_bytes);
// `variant` colours the voice as synthesis does for a built-in voice id ("m3", ...; may be empty).
Result<PoeticVoiceClip> synthesize_poetic_with_system_voice(const std::string& language, const std::string& text,
                                                            const std::string& voice, std::size_t budget_bytes,
                                                            const std::string& variant = "");

}  // namespace kh

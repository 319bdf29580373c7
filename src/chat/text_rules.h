#pragma once
// Small text and persona rules the copilot shares with the rest of the hub: message
// normalisation, the cut with an ellipsis, which character speaks for a coding agent, the tone
// line of a persona, and the speech settings that follow from the chosen AI service.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/character_store.h"
#include "core/result.h"
#include "core/settings.h"
#include "speech/speakable_text.h"  // normalize_multiline_text

namespace kh {

struct AppState;


// Trims Unicode white space; a text longer than `max_chars` characters keeps max_chars - 1 of
// them followed by "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars);

// Fills each "{}" of the template with the next argument; extra "{}" stay as written.
std::string fill_placeholders(std::string_view pattern, std::initializer_list<std::string_view> args);

// The profile that speaks for the agent named in `agent` (or for the user when none).
CharacterProfile character_for_agent(const CharacterStore& store, const std::optional<std::string>& agent);

// One tone sentence for the character's persona, or the empty text.
std::string persona_tone_instruction(std::string_view character_id);

// A copy of the settings with the speech modes of the chosen AI service; "Unknown AI service" for
// a value other than "kalvory", "local" or "openai".
Result<DesktopSettings> settings_for_ai_service(const DesktopSettings& settings);

bool string_list_contains(const std::vector<std::string>& list, std::string_view text);

// Whether the clock, in partner dialogue, still waits for the answer to this clip.
bool partner_clip_still_waiting(const AppState& state, std::uint64_t clip_seq);

// The interface language picked for replies: "en", "zh-CN" or "zh-TW".
std::string reply_language(const DesktopSettings& settings);

}  // namespace kh

#pragma once
// What the background tick remembers between ticks for the persona push and the screen mirror,
// and the rules that decide, from that memory and the clock's snapshot, whether to act. The tick
// applies them under its memory lock and talks to the clock only after releasing it.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/character_store.h"

namespace kh {

using TickClock = std::chrono::steady_clock;

// The clock face of a clock that has not learnt the time yet.
inline constexpr std::string_view kUnsyncedClockFace = "07:30";
inline constexpr auto kUnsyncedPersonaRepeat = std::chrono::seconds(30);

struct PersonaPushMemory {
  bool pushed = false;  // cleared by every tick that finds no clock
  std::optional<TickClock::time_point> last_push_at;
};

// Whether the persona and time push is due now. When it is, the push is recorded here (before it
// is sent, so a failing clock is not hammered) and the answer is the first-sync flag: true for the
// first push since the clock came online, false for a repeat while the clock shows "07:30".
std::optional<bool> take_persona_push(PersonaPushMemory& memory, std::string_view clock_hhmm, TickClock::time_point now);

// The character a push announces: the desktop's active character on a first sync; on a repeat the
// one the clock already shows, unless that is blank.
std::string choose_persona_character(bool first_sync, const std::string& clock_avatar_id,
                                     const std::string& active_avatar_id);

// {"avatar_greeting", "avatar_id", "avatar_name", "role_antigravity", "role_claude", "role_codex"}
// for `character_id`; the default profile lends name and greeting when the store has no such
// profile, but the id sent is always `character_id`.
nlohmann::json persona_fields(const CharacterStore& store, const std::string& character_id);

struct MirrorMemory {
  std::string last_mirror_crc;
  std::optional<TickClock::time_point> last_mirror_at;
};

// One frame is forwarded after start-up whatever the clock reports; afterwards only when the
// clock reports a checksum that differs from the last one forwarded.
bool mirror_capture_due(const MirrorMemory& memory, std::string_view fb_crc32);
void remember_forwarded_frame(MirrorMemory& memory, std::string_view fb_crc32, std::string_view frame_crc32,
                              TickClock::time_point now);

}  // namespace kh

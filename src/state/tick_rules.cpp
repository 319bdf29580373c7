/*
 * Pure decisions over the tick's remembered state: they read and update only the memory handed in
 * and never talk to the clock.
 */
#include "state/tick_rules.h"

#include "core/text.h"

namespace kh {

std::optional<bool> take_persona_push(PersonaPushMemory& memory, std::string_view clock_hhmm,
                                      TickClock::time_point now) {
  // Due when nothing has been pushed since the clock came online. While the clock shows the
  // unsynced face, it is also due every 30 seconds: with a push at t, it is not due at t+29s, and
  // at t+30s it is due and returns false.
  bool due = !memory.pushed;
  if (clock_hhmm == kUnsyncedClockFace)
    due = due || !memory.last_push_at || now - *memory.last_push_at >= kUnsyncedPersonaRepeat;
  if (!due) return std::nullopt;
  // Taken before `pushed` is set, so only the first push after a reset reports true.
  const bool first_sync = !memory.pushed;
  memory.pushed = true;
  memory.last_push_at = now;
  return first_sync;
}

std::string choose_persona_character(bool first_sync, const std::string& clock_avatar_id,
                                     const std::string& active_avatar_id) {
  // Trimming only tests for blankness; the clock's id is returned as the clock gave it.
  if (!first_sync && !trim(clock_avatar_id).empty()) return clock_avatar_id;
  return active_avatar_id;
}

nlohmann::json persona_fields(const CharacterStore& store, const std::string& character_id) {
  const CharacterProfile* found = find_character_profile(store.profiles, character_id);
  const CharacterProfile profile = found ? *found : default_character_profile();
  return {{"avatar_id", character_id},
          {"avatar_name", profile.nickname},
          {"avatar_greeting", profile.greeting},
          {"role_claude", store.role_claude},
          {"role_codex", store.role_codex},
          {"role_antigravity", store.role_antigravity}};
}

bool mirror_capture_due(const MirrorMemory& memory, std::string_view fb_crc32) {
  if (!memory.last_mirror_at) return true;
  // After the first frame, an empty checksum never triggers a capture.
  return !fb_crc32.empty() && fb_crc32 != memory.last_mirror_crc;
}

void remember_forwarded_frame(MirrorMemory& memory, std::string_view fb_crc32, std::string_view frame_crc32,
                              TickClock::time_point now) {
  // Prefers the checksum the clock reported and falls back to the captured frame's own, so the
  // next comparison has a value.
  memory.last_mirror_crc = std::string(fb_crc32.empty() ? frame_crc32 : fb_crc32);
  memory.last_mirror_at = now;
}

}  // namespace kh

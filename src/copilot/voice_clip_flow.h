#pragma once
// What happens to a clip the clock recorded: it is pulled, kept as a WAV, recognised and recorded
// in the voice history; its text goes back to the clock for a preview (or straight to the front
// application on the macro edition) and, once the user chose "send" on the clock, into the
// terminal. Also the two front-end commands that recognise a stored clip again or send its text
// again.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "state/glint_state.h"
#include "state/voice_history.h"
#include "core/command_result.h"
#include "core/result.h"
#include "core/settings.h"

namespace kh {

struct AppState;

// The compact JSON array of the records.
std::string serialize_voice_history(const std::vector<VoiceClipRecord>& history);
// Rewrites "voice_history.json" with the first 40 records, pretty-printed, and a line feed.
Status save_voice_history(const std::vector<VoiceClipRecord>& history);
void drop_voice_clips_with_seq(std::vector<VoiceClipRecord>& history, std::uint64_t seq);
void insert_voice_clip_first(std::vector<VoiceClipRecord>& history, VoiceClipRecord record);
void truncate_voice_history(std::vector<VoiceClipRecord>& history);

// Sends "glint://voice-history" with the list.
Status emit_voice_history(AppState& state, const std::vector<VoiceClipRecord>& history);

// Changes the history under its write lock and saves it there (a save error is dropped), then
// sends the new list. False, with nothing changed or sent, when the history's lock is broken.
bool change_voice_history(AppState& state, const std::function<void(std::vector<VoiceClipRecord>&)>& change);

// Shows the text on the clock as a preview the user decides on.
Result<CommandResult> send_voice_transcript_to_clock(AppState& state, const DesktopSettings& settings,
                                                     const std::string& text);

// The warning the clock shows for a clip without text, in the reply language.
std::string empty_clip_warning(const std::string& language, bool not_authorised);

// The tick's step for a new clip. Blocks through recognition and delivery. `cloud_session` is
// cloud_session_count() read before `settings`.
void process_voice_clip(AppState& state, const DesktopSettings& settings, std::uint64_t cloud_session,
                        const GlintState& snapshot, std::uint64_t seq);
// Starts the partner-dialogue turn for a clip as a task of its own.
void start_partner_turn(AppState& state, std::uint64_t seq);
// The tick's step once the user chose "send" on the clock.
void deliver_send_decision(AppState& state, const DesktopSettings& settings, const GlintState& snapshot);

// The front-end commands on one stored clip.
Result<VoiceClipRecord> retranscribe_voice_clip(AppState& state, std::uint64_t seq);
Result<std::string> resend_voice_to_terminal(AppState& state, std::uint64_t seq,
                                             const std::optional<std::string>& text_override);

}  // namespace kh

#pragma once
// Partner dialogue: the clock records what the user says and waits; the desktop answers the clip
// with a copilot turn spoken on the clock, or ends the dialogue when that fails.
#include <cstdint>

namespace kh {

struct AppState;

// One clip; blocks. Ends silently when the clock no longer waits for this clip.
void run_partner_dialogue_turn(AppState& state, std::uint64_t clip_seq);

}  // namespace kh

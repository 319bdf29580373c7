#pragma once
// The background tick's local-talk steps: pairing a USB clock for the LAN and reporting whether
// the desktop can answer (sync), telling the clock the persona role it answers with (role), and
// starting one turn per new recording (turn). The sync step reads its instants from `now` as it
// goes, since a report's exchange with the clock takes time; the role step takes the tick's instant.
#include <functional>

#include "state/local_talk_cells.h"
#include "state/tick_hooks.h"
#include "conversation/local_talk_host.h"

namespace kh {

struct AppState;

void sync_local_talk_host(AppState& state, TickContext& tick, const SteadyNow& now = {});
void push_local_talk_role(AppState& state, TickContext& tick, SteadyTime now);

// Starts the turn task; the tick never waits for it.
using LocalTalkTurnStart = std::function<void(AppState&, const DesktopSettings&, const std::string& clock_key,
                                              const ClockIntercomLink& link, std::uint64_t seq)>;
void serve_local_talk_turn(AppState& state, TickContext& tick, const LocalTalkTurnStart& start);

// Six pairs of hex digits joined by ":".
bool is_colon_mac(const std::string& mac);

// Fills the tick's local-talk steps.
void install_local_talk_tick_hooks(TickStepHooks& hooks);

}  // namespace kh

#pragma once
// The tick's spoken announcements: what the change detection found and the drained hook events
// become chimes and speech on the clock or the desktop, one after another, and (when the user
// wants it) a rich-card request to the front end.
#include <vector>

#include "state/change_detection.h"
#include "copilot/hook_event.h"
#include "core/settings.h"

namespace kh {

struct AppState;

// The announcements of one tick in their order: the pending one, the new stop rows (last row
// first), then the hook events that stop, notify or ask for permission.
std::vector<ClockAnnouncement> tick_announcements(const ClockChangeMarks& marks, const std::vector<HookTaskEvent>& events);

// Plays each announcement in the tick, or sends it to the automatic queue (which, once made,
// takes every later announcement). Waits while the queue holds 8.
void announce_clock_events(AppState& state, const DesktopSettings& settings, const ClockChangeMarks& marks,
                           const std::vector<HookTaskEvent>& events, bool speak_confirm_summary);

}  // namespace kh

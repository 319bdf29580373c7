#pragma once
// Saving the desktop settings from the front end, with everything a save carries along: the tray's
// language, the built-in characters, the clock's configuration document and the push to the clock.
#include "core/settings.h"

namespace kh {

struct AppState;

// Fails only when the settings file cannot be written; nothing else changes then.
Status save_desktop_settings(AppState& state, DesktopSettings incoming);

}  // namespace kh

#pragma once
// The one shared application state: every command, hook and background task reaches the runtime
// state through it. Each part sits behind its own lock; readers copy and release at once.
#include <memory>

#include "core/cell.h"
#include "core/character_store.h"
#include "core/events.h"
#include "core/settings.h"
#include "link/link_state.h"

namespace kh {

struct AppState {
  Cell<DesktopSettings> settings;
  Cell<CharacterStore> characters;
  // Everything the device link keeps between requests (serial port, USB lock, HTTP clients, mDNS).
  DeviceLinkState link;

  // Sends "glint://" events to every open front end; failures are the caller's to ignore.
  EventEmitter emit = [](const std::string&, const nlohmann::json&) -> Status { return {}; };
};

}  // namespace kh

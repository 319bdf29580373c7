#pragma once
// The one shared application state: every command, hook and background task reaches the runtime
// state through it. Each part sits behind its own lock; readers copy and release at once.
#include <memory>

#include "core/cell.h"
#include "core/character_store.h"
#include "core/events.h"
#include "core/settings.h"
#include "device_config/device_config.h"
#include "device_config/hooks.h"

namespace kh {

struct AppState {
  Cell<DesktopSettings> settings;
  Cell<CharacterStore> characters;
  Cell<DeviceConfigV1> device_config;
  // The cache key of the completion voice last brought onto the clock.
  Cell<std::optional<std::string>> poetic_voice_key;

  // Services of later subsystems that the configuration flows call; empty until they are there.
  DeviceConfigHooks device_config_hooks;

  // Sends "glint://" events to every open front end; failures are the caller's to ignore.
  EventEmitter emit = [](const std::string&, const nlohmann::json&) -> Status { return {}; };
};

}  // namespace kh

#pragma once
// The one shared application state: every command, hook and background task reaches the runtime
// state through it. Each part sits behind its own lock; readers copy and release at once.
#include <chrono>
#include <memory>
#include <optional>

#include "app/glint_state.h"
#include "core/cell.h"
#include "core/character_store.h"
#include "core/events.h"
#include "core/settings.h"
#include "device_config/device_config.h"
#include "link/clock_lan_ws.h"
#include "net/http_client.h"

namespace kh {

struct AppState {
  Cell<DesktopSettings> settings;
  Cell<CharacterStore> characters;
  Cell<DeviceConfigV1> device_config;

  // The encrypted LAN channel's own client (no proxy, no redirects, 3 s to connect, 4 s per
  // request; absent when it could not be built) and its one kept WebSocket.
  std::optional<HttpClientConfig> clock_lan_http_client =
      HttpClientConfig{std::chrono::milliseconds(3000), std::chrono::milliseconds(4000), false, false};
  std::shared_ptr<ClockLanWsSlot> clock_lan_ws_slot = std::make_shared<ClockLanWsSlot>();

  Cell<GlintState> glint_state;
  // The cache key of the completion voice last brought onto the clock.
  Cell<std::optional<std::string>> poetic_voice_key;

  // Sends "glint://" events to every open front end; failures are the caller's to ignore.
  EventEmitter emit = [](const std::string&, const nlohmann::json&) -> Status { return {}; };
};

}  // namespace kh

#pragma once
// What the LAN realtime voice server needs of the rest of the hub, without seeing the whole
// application state: the settings, a short text on the clock, and the listener's own record.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/cell.h"
#include "core/settings.h"
#include "state/lan_realtime_runtime.h"

namespace kh {

// Cheap to copy; every member is shared.
struct LanClockBridge {
  std::function<DesktopSettings()> settings;
  std::shared_ptr<Cell<LanRealtimeRuntime>> runtime;
  // Shows a short text on the connected clock; blocks until sent, never fails.
  std::function<void(const std::string& text)> notify;
  bool allow_openclaw_cli = true;
  // How long the two reachability probes of one status may take together.
  std::chrono::milliseconds probe_wait{220};
};

// The service's self-description ("kalvory-lan-realtime"): listener, URLs for clients and whether
// the local brains answer right now, keys in their documented order. Never fails; takes up to
// about 220 ms of probing.
nlohmann::ordered_json lan_realtime_status_json(const LanClockBridge& bridge);

}  // namespace kh

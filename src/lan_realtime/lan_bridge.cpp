#include "lan_realtime/lan_bridge.h"

#include <nlohmann/json.hpp>

#include "lan_realtime/lan_address.h"

namespace kh {

// Placeholder until the brain probes land: the listener part of the status only.
nlohmann::json build_lan_realtime_status(const LanClockBridge& bridge) {
  LanRealtimeRuntime runtime = bridge.runtime ? bridge.runtime->read_or({}) : LanRealtimeRuntime{};
  nlohmann::ordered_json status;
  status["ok"] = true;
  status["service"] = "kalvory-lan-realtime";
  status["running"] = runtime.running;
  status["port"] = runtime.port;
  status["lan_ip"] = runtime.lan_ip.empty() ? detect_lan_ip() : runtime.lan_ip;
  return nlohmann::json::parse(status.dump());
}

}  // namespace kh

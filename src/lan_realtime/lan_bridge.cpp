/*
 * Builds the LAN realtime server's status JSON from the settings, the listener's runtime record
 * and live probes of the OpenClaw gateway and the Ollama endpoint. Both probes start on their own
 * threads before the port and address are worked out. Their results are awaited only afterwards,
 * so the slow parts overlap. A missing settings callback or runtime cell falls back to the
 * defaults.
 */
#include "lan_realtime/lan_bridge.h"

#include <future>
#include <nlohmann/json.hpp>

#include "conversation/local_brain_clients.h"
#include "core/text.h"
#include "lan_realtime/lan_address.h"

namespace kh {
namespace {

constexpr std::uint16_t kDefaultLanRealtimePort = 18790;

// Runs a probe on its own thread so both probes of one status share the same wait.
std::future<bool> probe(std::string url, std::chrono::milliseconds wait) {
  return std::async(std::launch::async, [url = std::move(url), wait] { return tcp_endpoint_reachable(url, wait); });
}

}  // namespace

nlohmann::ordered_json lan_realtime_status_json(const LanClockBridge& bridge) {
  DesktopSettings settings = bridge.settings ? bridge.settings() : default_desktop_settings();
  LanRealtimeRuntime runtime = bridge.runtime ? bridge.runtime->read_or({}) : LanRealtimeRuntime{};
  OpenClawDiscovery discovery = discover_openclaw(openclaw_config_path(), bridge.allow_openclaw_cli);
  OpenClawGateway gateway = resolve_openclaw_gateway(settings, discovery);
  std::string ollama = ollama_endpoint(settings.ollama_base_url);

  auto openclaw_online = probe(gateway.base_url, bridge.probe_wait);
  auto ollama_online = probe(ollama, bridge.probe_wait);

  // A port setting of 0 means the listener's default, which is what it binds.
  std::uint16_t port = runtime.port;
  // For example, runtime port 0 and setting 0 give 18790, and runtime 0 with setting 19000 gives
  // 19000; a nonzero runtime port wins over both.
  if (port == 0) port = settings.lan_realtime_port == 0 ? kDefaultLanRealtimePort : settings.lan_realtime_port;
  // A blank recorded address falls back to detecting one, which blocks briefly.
  std::string lan_ip = trim(runtime.lan_ip).empty() ? detect_lan_ip() : runtime.lan_ip;
  std::string port_text = std::to_string(port);
  // get() waits for each probe in turn; because both began together, the total wait is about one
  // probe_wait, not two.
  bool gateway_up = openclaw_online.get();
  bool ollama_up = ollama_online.get();

  nlohmann::ordered_json status;
  status["ok"] = true;
  status["service"] = "kalvory-lan-realtime";
  status["running"] = runtime.running;
  status["port"] = port;
  status["lan_ip"] = lan_ip;
  status["ws_url"] = "ws://" + lan_ip + ":" + port_text + "/api/v1/realtime/ws";
  status["local_ws_url"] = "ws://127.0.0.1:" + port_text + "/api/v1/realtime/ws";
  status["http_status_url"] = "http://127.0.0.1:" + port_text + "/api/v1/lan/status";
  status["asr_endpoint_url"] = "http://" + lan_ip + ":" + port_text + "/v1/audio/transcriptions";
  status["local_brain_target"] = settings.local_brain_target;
  // OpenClaw counts as detected when either its CLI was found or its gateway answered just now.
  status["openclaw_detected"] = discovery.cli_path.has_value() || gateway_up;
  status["openclaw_endpoint"] = gateway.base_url;
  status["openclaw_gateway_online"] = gateway_up;
  status["openclaw_cli_available"] = discovery.cli_path.has_value();
  status["openclaw_token_configured"] = !gateway.token.empty();
  status["ollama_detected"] = ollama_up;
  status["ollama_endpoint"] = ollama;
  // An absent bind error becomes JSON null rather than an empty string.
  status["bind_error"] = runtime.bind_error ? nlohmann::ordered_json(*runtime.bind_error) : nullptr;
  return status;
}

}  // namespace kh

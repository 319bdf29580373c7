/*
 * Connects the LAN server to the app. serve_lan_realtime builds the server context from the
 * AppState and starts the accept loop, or closes the listener and records the reason when the
 * runtime is gone. The context's callbacks hold only a weak pointer to the state and yield empty
 * results once it is released, while make_lan_clock_bridge captures the state strongly. Clock
 * hosts come from the connected clock's Wi-Fi address and the host part of its URL.
 * install_lan_realtime_hooks plugs these entry points into the subsystem hooks with default times.
 */
#include "lan_realtime/lan_server_hooks.h"

#include <unistd.h>

#include <cctype>

#include "state/app_state.h"
#include "state/hooks.h"
#include "state/runtime.h"
#include "state/shared_stores.h"
#include "core/text.h"
#include "lan_realtime/lan_bridge.h"
#include "lan_realtime/lan_address.h"
#include "lan_realtime/lan_server.h"
#include "link/transport.h"
#include "recorder/notes_folder.h"

namespace kh {

namespace {

// The host of a clock address such as "http://192.168.1.7:8080/x" or "[fe80::1]:80".
std::string url_host(std::string text) {
  text = trim(text);
  if (auto scheme = text.find("://"); scheme != std::string::npos) text.erase(0, scheme + 3);
  text = text.substr(0, text.find_first_of("/?#"));
  if (auto at = text.rfind('@'); at != std::string::npos) text.erase(0, at + 1);
  if (!text.empty() && text.front() == '[') return text.substr(1, text.find(']') - 1);
  return text.substr(0, text.find(':'));
}

// The addresses of the clock the hub is connected to: its Wi-Fi address and its address's host.
std::vector<std::string> connected_clock_hosts(AppState& state) {
  std::vector<std::string> hosts;
  auto snapshot = state.glint_state.read();
  // With no snapshot, or with the clock disconnected, there are no clock hosts.
  if (!snapshot || !snapshot->connected) return hosts;
  if (!trim(snapshot->wifi_ip).empty()) hosts.push_back(trim(snapshot->wifi_ip));
  std::string host = url_host(settings_snapshot(state).clock_url);
  if (!host.empty()) hosts.push_back(host);
  return hosts;
}

}  // namespace

void serve_lan_realtime(std::shared_ptr<AppState> state, int listener_fd, LanServerTimes times) {
  auto runtime = state->runtime.lock();
  if (!runtime) {
    ::close(listener_fd);
    state->lan_realtime_status->write([](LanRealtimeRuntime& s) {
      s.running = false;
      s.bind_error = "LAN listener could not join the runtime: the runtime is not running";
    });
    return;
  }
  LanServerContext context;
  context.bridge = make_lan_clock_bridge(state);
  std::weak_ptr<AppState> weak = state;
  // Both callbacks lock the weak pointer on every call and give nothing once the state is gone.
  context.bridge_port = [weak]() -> std::optional<std::uint16_t> {
    auto s = weak.lock();
    return s ? s->shell.ui_bridge_port() : std::nullopt;
  };
  context.clock_hosts = [weak] {
    auto s = weak.lock();
    return s ? connected_clock_hosts(*s) : std::vector<std::string>{};
  };
  // Called for each request, so a change to the notes folder applies to the next request.
  context.notes_folder = [] { return notes_export_dir(); };
  context.detach = [weak](std::function<void()> job) {
    // Jobs handed over after the state is gone are dropped without running.
    if (auto s = weak.lock()) spawn_task(*s, std::move(job));
  };
  context.times = times;
  run_lan_accept_loop(*runtime, listener_fd, std::move(context));
}

LanClockBridge make_lan_clock_bridge(const std::shared_ptr<AppState>& state) {
  LanClockBridge bridge;
  // The bridge captures the state strongly, so settings are read fresh on each call.
  bridge.settings = [state] { return settings_snapshot(*state); };
  bridge.runtime = state->lan_realtime_status;
  bridge.notify = [state](const std::string& text) { forward_clock_notify(*state, text); };
  bridge.allow_openclaw_cli = true;
  bridge.probe_wait = state->local_brain_probe_wait;
  return bridge;
}

void forward_clock_notify(AppState& state, const std::string& text) {
  auto snapshot = state.glint_state.read();
  // A notification goes out only while the clock is connected. The text's words are joined and cut
  // to 96 characters, an empty result sends nothing, and the dispatch result is ignored.
  if (!snapshot || !snapshot->connected) return;
  DesktopSettings settings = settings_snapshot(state);
  std::string message = first_utf8_chars(join_words(text), 96);
  if (message.empty()) return;
  nlohmann::json command{{"action", "notify"}, {"message", message}};
  (void)dispatch_mcp_command(state.link, command, settings.clock_url, settings.transport_mode,
                             settings.preferred_usb_port);
}

void install_lan_realtime_hooks(SubsystemHooks& hooks) {
  hooks.serve_lan_realtime = [](std::shared_ptr<AppState> state, int listener_fd) {
    // Every listener served through the hooks runs with default LanServerTimes.
    serve_lan_realtime(std::move(state), listener_fd, LanServerTimes{});
  };
  hooks.detect_lan_ip = detect_lan_ip;
}

}  // namespace kh

/*
 * Starts a hub for a test inside a temporary HOME and opens its loopback bridge on a free port.
 * The settings file is written before start_hub, so the hub reads it when it starts. An optional
 * callback edits a copy of the command table, and that copy replaces the hub's own before the
 * bridge opens. call posts to the bridge with its bearer token, and destruction stops the bridge
 * before the hub.
 */
#include "support/hub_fixture.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "state/app_state.h"
#include "state/runtime_asio.h"
#include "support/ws_client.h"

namespace kh::test {

// Points the clock and the cloud at a closed loopback port and the serial port at a path that does
// not exist. Top-level keys in extra replace these, and extra that is not valid JSON throws.
std::string safe_settings_json(const std::string& extra) {
  nlohmann::json settings = {
      {"clock_url", "http://127.0.0.1:" + std::to_string(closed_loopback_port())},
      {"preferred_usb_port", "/nonexistent/kalvory-test-tty"},
      {"transport_mode", "http"},
      {"cloud_base_url", "http://127.0.0.1:" + std::to_string(closed_loopback_port())},
  };
  settings.update(nlohmann::json::parse(extra));
  return settings.dump(2);
}

HubFixture::HubFixture(const SubsystemHooks& hooks, const std::string& settings_extra,
                       const std::function<void(CommandTable&)>& extra_commands) {
  home_.write(".kalvory/desktop_config.json", safe_settings_json(settings_extra));
  hub_ = start_hub(hooks);
  if (extra_commands) {
    // Copied rather than edited in place, so the table the hub started with stays as it was.
    auto table = std::make_shared<CommandTable>(*hub_.commands);
    extra_commands(*table);
    hub_.commands = table;
  }
  auto bridge = platform::start_bridge(server_io(*hub_.runtime), bridge_door(hub_), 0);
  if (!bridge) throw std::runtime_error(bridge.error());
  bridge_ = *bridge;
  // Holds the bridge weakly, so the state does not keep it alive; once the bridge is gone, the
  // port reads as none.
  hub_.state->shell.ui_bridge_port = [door = std::weak_ptr<platform::Bridge>(bridge_)] {
    auto open = door.lock();
    return open ? std::optional<std::uint16_t>(platform::bridge_port(*open)) : std::nullopt;
  };
}

HubFixture::~HubFixture() {
  platform::stop_bridge(*bridge_);
  stop_hub(hub_);
}

unsigned short HubFixture::port() const { return platform::bridge_port(*bridge_); }
std::string HubFixture::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
const std::string& HubFixture::token() const { return platform::bridge_token(*bridge_); }

Result<HttpResponse> HubFixture::call(const std::string& name, const std::string& body, const HttpHeaders& extra) const {
  HttpRequest request{"POST", base_url() + "/ipc/" + name, {{"Authorization", "Bearer " + token()}}, body};
  for (const auto& h : extra) request.headers.push_back(h);
  // Each call waits at most 20 seconds.
  request.timeout = std::chrono::seconds(20);
  return http_fetch(HttpClientConfig{}, request);
}

}  // namespace kh::test

/*
 * Starts and stops the hub. The settings, character store, device configuration and voice history
 * are loaded into a fresh shared state, with test-only wait overrides taken from the environment.
 * start_hub then adds the runtime threads, the event fan-out and the command table, and attaches
 * the runtime and emitter to the state only after the stores are loaded. Commands from dispatch
 * and from the bridge door both go through dispatch_from_door with the same table and state.
 */
#include "app/hub.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "state/app_state.h"
#include "state/runtime.h"
#include "core/character_store.h"
#include "core/character_store_file.h"
#include "device_config/device_config_store.h"
#include "core/paths.h"
#include "core/settings_file.h"
#include "app/registry.h"

namespace kh {

namespace {

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;  // a failed check counts as missing
}

// A test-only wait from the environment: a whole number of milliseconds from `shortest` (the
// product's own wait) up to 10000; anything else leaves the product's wait.
std::optional<std::chrono::milliseconds> widened_wait(const char* value, std::chrono::milliseconds shortest) {
  if (value == nullptr) return std::nullopt;
  const char* end = value + std::strlen(value);
  unsigned long ms = 0;
  auto [stop, error] = std::from_chars(value, end, ms);
  // Rejects a parse error, trailing characters such as "250ms" and an empty string; from_chars
  // accepts no sign or leading blanks for an unsigned type, so "-5" and " 5" fail too, as does a
  // value too large for unsigned long.
  if (error != std::errc() || stop != end || value == end) return std::nullopt;
  // Example with a 220 ms floor: "150" and "20000" give nullopt, while "220" and "10000" are
  // accepted.
  if (std::chrono::milliseconds(ms) < shortest || ms > 10000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::optional<std::chrono::milliseconds> test_usb_ping_wait(const char* value) {
  const UsbSerialLink defaults;
  // The floor is the longer of the two default ping waits, so an override can only lengthen both,
  // never shorten either.
  return widened_wait(value, std::max(defaults.ping_open_port, defaults.ping_new_port));
}

std::optional<std::chrono::milliseconds> test_probe_wait(const char* value) {
  return widened_wait(value, kLocalBrainProbeWait);
}

std::optional<std::chrono::milliseconds> test_clock_http_wait(const char* value) {
  return widened_wait(value, std::chrono::milliseconds(1000));
}

ClockHttpClients build_clock_http_clients() {
  ClockHttpClients clients;
  clients.http_client.connect_timeout = std::chrono::milliseconds(600);
  clients.http_client.total_timeout = std::chrono::milliseconds(1600);
  clients.http_client.follow_redirects = false;  // a redirect must not carry a request body elsewhere
  clients.http_client.use_proxy = true;
  clients.http_client.loopback_owners = platform::LoopbackOwners::own_or_root;  // the simulated clock
  clients.direct_http_client = direct_clock_http_client();
  return clients;
}

std::shared_ptr<AppState> load_app_state(const SubsystemHooks& hooks) {
  auto state = std::make_shared<AppState>();
  state->hooks = hooks;

  make_data_dir_private();
  bool settings_existed = file_exists(settings_file_path());
  DesktopSettings settings = load_desktop_settings();
  if (!settings_existed) (void)write_settings_file(settings);

  // The character store needs the settings' language, and the device configuration needs the
  // settings and the store's active avatar, so the loads run in this order.
  CharacterStore characters = load_character_store(characters_file_path(), settings.language);

  state->device_config.set(load_device_config_at_startup(settings, characters.active_avatar_id));

  std::vector<VoiceClipRecord> history = load_voice_history();

  ClockHttpClients clients = build_clock_http_clients();
  state->link.http_client = clients.http_client;
  state->link.direct_http_client = clients.direct_http_client;
  // One override sets both ping waits to the same value.
  if (auto wait = test_usb_ping_wait(std::getenv(kTestUsbPingWaitVariable))) {
    state->link.usb.ping_open_port = *wait;
    state->link.usb.ping_new_port = *wait;
  }
  if (auto wait = test_probe_wait(std::getenv(kTestProbeWaitVariable))) state->local_brain_probe_wait = *wait;
  if (auto wait = test_clock_http_wait(std::getenv(kTestClockHttpWaitVariable))) state->link.http_wait_floor = *wait;

  // The settings are moved into the state only here because the loads above still read the local
  // copy.
  state->settings.set(std::move(settings));
  state->characters.set(std::move(characters));
  state->voice_history.set(std::move(history));
  return state;
}

Hub start_hub(const SubsystemHooks& hooks) {
  Hub hub;
  hub.state = load_app_state(hooks);
  hub.runtime = start_runtime();
  hub.events = std::make_shared<EventHub>();
  hub.commands = build_command_table();
  // The state keeps its own handle on the runtime and an emitter over the event hub, so code that
  // reaches only the state can use both.
  hub.state->runtime = hub.runtime;
  hub.state->emit = event_hub_emitter(hub.events);
  return hub;
}

void stop_hub(Hub& hub) {
  // A hub whose runtime was never set has nothing to stop.
  if (hub.runtime) stop_runtime(*hub.runtime);
}

bool dispatch(const Hub& hub, const std::string& name, CommandPayload payload, CommandResponder respond) {
  return dispatch_from_door(*hub.commands, hub.state, name, std::move(payload), std::move(respond));
}

platform::BridgeDoor bridge_door(const Hub& hub) {
  platform::BridgeDoor door;
  // The door holds the table and the state but not the threads: the bridge runs on them.
  door.dispatch = [commands = hub.commands, state = hub.state](const std::string& name, CommandPayload payload,
                                                               CommandResponder respond) {
    return dispatch_from_door(*commands, state, name, std::move(payload), std::move(respond));
  };
  auto events = hub.events;
  // Sinks added and removed through the door use the same event hub as the hub's other doors.
  door.add_event_sink = [events](std::function<void(const std::string&)> sink) {
    return add_event_sink(*events, std::move(sink));
  };
  door.remove_event_sink = [events](std::uint64_t id) { remove_event_sink(*events, id); };
  return door;
}

}  // namespace kh

#pragma once
// The running hub without its desktop shell: the stores loaded into the shared state, the
// threads, the command table and the event fan-out. The window, the tray and the bridge are
// doors onto it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "state/commands.h"
#include "state/event_hub.h"
#include "state/hooks.h"
#include "app/shell/bridge.h"

namespace kh {

struct AppState;
struct Runtime;

struct Hub {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<EventHub> events;
  std::shared_ptr<const CommandTable> commands;
  std::shared_ptr<AppState> state;
};

// The two clients of the clock's LAN API with their time-outs.
ClockHttpClients build_clock_http_clients();

// The environment setting KALVORY_TEST_USB_PING_MS, meant for tests only: a hub started against a
// simulated clock on a loaded machine waits this many milliseconds for each USB PONG instead of
// the short product waits, and at least as long for the INFO reply (600 ms in the product), which
// the same clock thread sends. Only whole numbers from the longer of those waits up to 10000
// count; anything else (unset, shorter, malformed) leaves the product's waits.
inline constexpr const char* kTestUsbPingWaitVariable = "KALVORY_TEST_USB_PING_MS";
std::optional<std::chrono::milliseconds> test_usb_ping_wait(const char* value);

// The environment setting KALVORY_TEST_PROBE_MS, meant for tests only, the same way: the
// reachability probes of the local brains (the gateway and Ollama) in the LAN status wait this
// many milliseconds instead of the product's 220. Only whole numbers from 220 up to 10000 count.
inline constexpr const char* kTestProbeWaitVariable = "KALVORY_TEST_PROBE_MS";
std::optional<std::chrono::milliseconds> test_probe_wait(const char* value);

// The environment setting KALVORY_TEST_CLOCK_HTTP_MS, meant for tests only, the same way: no
// request to the clock's LAN API waits less than this many milliseconds, where the product waits
// as little as 500 (a simulated clock on a loaded machine may answer later). Only whole numbers
// from 1000 up to 10000 count.
inline constexpr const char* kTestClockHttpWaitVariable = "KALVORY_TEST_CLOCK_HTTP_MS";
std::optional<std::chrono::milliseconds> test_clock_http_wait(const char* value);

// Start-up's store steps: the settings (written when the file did not exist), the character
// store, the device configuration (through its hook) and the voice history (all or nothing), then
// the shared state with the subsystems' hooks.
std::shared_ptr<AppState> load_app_state(const SubsystemHooks& hooks);

// The stores, the state, the threads, the command table and the events.
Hub start_hub(const SubsystemHooks& hooks);
void stop_hub(Hub& hub);

// Runs one command through the hub's table on a worker (false: no such command), as a door does.
bool dispatch(const Hub& hub, const std::string& name, CommandPayload payload, CommandResponder respond);

// The hub as the loopback bridge reaches it.
platform::BridgeDoor bridge_door(const Hub& hub);

}  // namespace kh

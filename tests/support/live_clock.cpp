/*
 * Fills a fresh AppState for a test with a loopback link, English characters and device settings,
 * recorded events, and the USB transport on the simulator's pseudo-terminal. use rewrites the
 * transport and simulator addresses, and the count helpers tally what the simulator received.
 */
#include "support/live_clock.h"

#include "state/shared_stores.h"
#include "core/character_store.h"
#include "core/settings_file.h"
#include "state/device_config.h"

namespace kh::test {

LiveClock::LiveClock() {
  state->link = loopback_link_state(scratch.path());
  state->characters.set(default_character_store("en"));
  auto config = default_device_config();
  config.system.ui_lang = "en";
  state->device_config.set(config);
  state->emit = events.emitter();
  use("usb");
}

void LiveClock::use(const std::string& transport_mode) {
  state->settings.write([&](DesktopSettings& s) {
    s.transport_mode = transport_mode;
    s.clock_url = sim.http_url();
    s.preferred_usb_port = sim.pty_path();
    s.language = "en";
  });
}

DesktopSettings LiveClock::settings() const { return settings_snapshot(*state); }

std::size_t LiveClock::mcp_count(const std::string& action) const {
  std::size_t n = 0;
  // A command without an action counts as an empty string, so it matches only an empty action.
  for (const auto& record : sim.mcp_commands()) n += record.command.value("action", "") == action;
  return n;
}

std::size_t LiveClock::http_count(const std::string& target) const {
  std::size_t n = 0;
  for (const auto& request : sim.http_requests()) n += request.target == target;
  return n;
}

}  // namespace kh::test

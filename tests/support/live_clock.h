#pragma once
// A hub state wired to a simulated clock with its status model: the link stays on this machine
// (loopback LAN address, the simulator's pseudo-terminal, no discovered serial ports) and the
// settings point at the simulator.
#include <memory>
#include <string>

#include "state/app_state.h"
#include "core/events.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_clock_status.h"
#include "support/temp_home.h"

namespace kh::test {

struct LiveClock {
  TempHome home;
  ScratchDir scratch;
  SimClock sim;
  SimClockModel model{sim};
  RecordedEvents events;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  LiveClock();
  // Points the settings at the simulator: USB by its pseudo-terminal, the LAN by its address.
  void use(const std::string& transport_mode);
  // A settings copy as the tick would take it.
  DesktopSettings settings() const;
  std::size_t mcp_count(const std::string& action) const;
  std::size_t http_count(const std::string& target) const;
};

}  // namespace kh::test

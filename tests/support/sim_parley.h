#pragma once
// The parley-clock edition of the simulated clock: the provisioning kinds over USB (Wi-Fi, cloud,
// the LAN pairing key) with scripted answers, the encrypted LAN channel on the clock's own HTTP
// port (both transports, keyed by whatever pairing it accepted), and the agent-event route the
// simulator actions use.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/sim_clock.h"
#include "support/sim_clock_lan_channel.h"

namespace kh::test {

enum class ProvisioningAnswer {
  accept,     // {"ok":true}
  refuse,     // {"ok":false,"error":"refused"}
  silent,     // no acknowledgement
  malformed,  // an acknowledgement that is not JSON
};

struct SimProvisioning {
  std::string kind;
  nlohmann::json payload;  // decoded from the frame
};

class SimParley {
 public:
  // Mounts itself on `clock`; the clock's handlers share its state, so either may go first. The
  // clock starts unpaired.
  explicit SimParley(SimClock& clock, std::string challenge_hex = "0123456789abcdef0123456789abcdef");

  SimClockLanChannel& channel();
  void answer(const std::string& kind, ProvisioningAnswer answer);

  std::vector<SimProvisioning> provisioned() const;  // every frame that decoded, answered or not
  std::optional<std::string> paired_key() const;     // the key of the last accepted pairing
  std::vector<nlohmann::json> agent_events() const;  // bodies posted to "/api/v1/agent/event"

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kh::test

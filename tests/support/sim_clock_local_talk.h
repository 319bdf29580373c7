#pragma once
// The simulated clock's local talk: the host state, role and finish commands the hub sends (over
// USB or the encrypted LAN channel), their effect on what INFO "extra" and the agent state report,
// and recordings started on the clock (a press of its talk key) that "local_talk_pull" then serves.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/sim_clock.h"
#include "support/sim_clock_lan_channel.h"
#include "support/sim_clock_status.h"
#include "support/sim_clock_voice.h"

namespace kh::test {

struct SimLocalTalkState {
  std::uint64_t seq = 0;        // the recording waiting for an answer; 0 when none
  std::string host_state;       // the last "local_talk_host" state
  std::string role;             // the role shown
  std::string display_name;
  std::string transport;        // "usb" or "lan": how the clock reaches the desktop
  std::vector<nlohmann::json> finishes;  // the "local_talk_finish" commands received
};

class SimClockLocalTalk {
 public:
  SimClockLocalTalk(SimClock& clock, SimClockModel& model, SimClockVoice& voice);

  // The clock records `adpcm` (16 kHz IMA-ADPCM) and waits for the desktop's answer; the
  // recording's sequence number.
  std::uint64_t start_recording(const std::string& adpcm);
  // The clock shows a role of its own (as firmware does after a start).
  void show_role(const std::string& role);
  SimLocalTalkState state() const;
  // The answer to a local-talk command that came over the encrypted channel; nothing for others.
  std::optional<nlohmann::json> lan_command(const nlohmann::json& command);
  // Makes `channel` answer as this clock does: local talk, then the voice's commands, and an echo
  // acknowledgement for anything else.
  void serve_channel(SimClockLanChannel& channel);
  // The members INFO "extra" and the agent state carry: only those the clock has a value for.
  nlohmann::json members() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// One second of a 440 Hz tone, as the clock would record a short question.
std::string sim_local_talk_tone();

}  // namespace kh::test

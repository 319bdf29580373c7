#pragma once
// Local talk on the simulated clock: a recording the hub can pull ("local_talk_pull" in chunks of
// at most 960 bytes), the spoken reply it pushes back ("tts_begin", "tts_chunk", "tts_play" carrying
// "seq"), and the host, role and finish commands it receives. Mounts its MCP handlers on the clock,
// so they answer over USB and the LAN alike.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sim_clock.h"

namespace kh::test {

struct SimLocalTalkReply {
  std::uint64_t seq = 0;
  std::string clip;  // the bytes of every chunk, in order
  bool played = false;
};

class SimLocalTalk {
 public:
  explicit SimLocalTalk(SimClock& clock);

  // The clock has recorded `pcm` as recording `seq`; its status shows the number.
  void record(std::uint64_t seq, std::string pcm);
  // The number the clock's status shows (0 when no turn waits).
  std::uint64_t seq() const;
  // Members for the status's "extra" object: local_talk_seq and local_talk_turn_transport.
  nlohmann::json status_members() const;

  std::vector<SimLocalTalkReply> replies() const;
  std::vector<nlohmann::json> commands(const std::string& action) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kh::test

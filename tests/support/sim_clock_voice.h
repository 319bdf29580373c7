#pragma once
// The simulated clock's speaker side: clips pushed over USB (tts_begin, tts_chunk, tts_play) and
// the LAN (POST "/api/v1/agent/tts-adpcm", and the same three commands on the encrypted channel),
// each checked as the clock checks it (declared total, contiguous offsets, slice size, the
// recording "seq" carried throughout) and kept whole; a clip counts as played only after its play
// command. It also holds a local-talk recording that "local_talk_pull" serves in chunks. Each step
// can be made to refuse from a test.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/sim_clock.h"

namespace kh {
struct AppState;
}

namespace kh::test {

enum class SimVoiceFault {
  none,
  refuse_begin,      // {"ok":false,"error":"busy"}
  refuse_chunk,
  refuse_play,
  wrong_offset,      // a chunk acknowledged at another offset
  error_line_begin,  // USB: "@@HIL_ERR:..." instead of the begin acknowledgement
  error_line_chunk,
  silent_begin,      // USB: no answer to begin
  silent_chunk,
  silent_play,       // USB: the clip plays, but its acknowledgement never comes
  http_error,        // LAN post: `http_status` with a short body
};

enum class SimPullFault { none, refuse, refuse_without_reason, wrong_seq, odd_total, silent };

struct SimVoiceOptions {
  SimVoiceFault fault = SimVoiceFault::none;
  std::size_t fault_from_clip = 0;  // the fault hits clips from this one on (counting every clip begun)
  int http_status = 503;
  std::string error_line = "tts_chunk overflow";  // the text of the error-line faults
  // The local-talk recording the clock holds and its sequence number.
  std::string recording;
  std::uint64_t recording_seq = 1;
  SimPullFault pull_fault = SimPullFault::none;
  int pull_delay_ms = 0;
  // Runs when a clip's last byte has arrived, before the chunk is acknowledged (a test makes the
  // clock start recording there, while the clip waits for its play command).
  std::function<void()> when_staged;
};

struct SimVoiceClip {
  std::string via;  // "usb", "http" or "lan-channel"
  nlohmann::json begin;  // the begin command (commands only)
  nlohmann::json play;   // the play command (commands only)
  std::vector<std::size_t> chunk_offsets;
  std::vector<std::size_t> chunk_sizes;
  std::string bytes;
  std::optional<std::uint64_t> seq;        // the local-talk recording it answers
  std::optional<std::string> partner_clip_seq;  // the X-Partner-Clip-Seq header, or the play key
  std::vector<std::pair<std::string, std::string>> headers;  // LAN post: the X- headers in order
  bool played = false;
  std::chrono::steady_clock::time_point begun_at{};
  std::chrono::steady_clock::time_point played_at{};
};

class SimClockVoice {
 public:
  explicit SimClockVoice(SimClock& sim, SimVoiceOptions options = {});

  void set_options(SimVoiceOptions options);
  // Every clip begun or posted, played or not, in order.
  std::vector<SimVoiceClip> clips() const;
  std::vector<SimVoiceClip> played() const;
  std::vector<nlohmann::json> pulls() const;  // the local_talk_pull commands received
  // Called with each clip when it starts playing (clock-sim --play sounds it).
  void on_play(std::function<void(const SimVoiceClip&)> sink);

  // The encrypted channel's answer to a voice command, nothing for other commands; give it to
  // `SimClockLanChannel::set_responder`.
  std::optional<nlohmann::json> lan_command(const nlohmann::json& command);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The clock holds `recording` as local-talk recording `seq` and waits for its answer: `voice`
// serves the recording, and `state`'s clock snapshot shows a parley clock (1.0.7, `mac`) on
// `sim`'s USB line waiting for that sequence.
void parley_waits_for_answer(SimClockVoice& voice, const SimClock& sim, AppState& state, const std::string& mac,
                             std::uint64_t seq, const std::string& recording);

}  // namespace kh::test

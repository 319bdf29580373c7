#pragma once
// What the simulated clock takes in: the rich card, avatar, signature-sound and custom-voice
// transfers over USB (begin, chunks, commit, and the one-shot form of small sound clips) and the
// LAN, each kept whole with its begin and commit commands or its headers in the order received;
// the power frames, commands and paths (the clock drops off and comes back); the audio test and
// chimes; and the voice clip it recorded, pulled in chunks or fetched whole, and cleared.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/sim_clock.h"

namespace kh::test {

struct SimUpload {
  std::string kind;  // "card", "avatar", "sig_sound", "custom_voice"
  std::string via;   // "usb", "usb-one-shot", "http"
  nlohmann::json begin;   // USB: the begin command (the one-shot command for that form)
  nlohmann::json commit;  // USB: the commit command
  std::vector<std::size_t> chunk_offsets;
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> headers;  // LAN: the X- headers in order
};

struct SimDeviceOptions {
  bool one_shot_uploads = true;  // older firmware answers the one-shot forms with an error line
  // Transfer steps ("avatar_commit", "card_chunk", …) the clock answers with this reply instead;
  // a refused transfer is dropped.
  std::map<std::string, nlohmann::json> refused_steps;
  int restart_down_ms = 800;     // how long a restart or power-off keeps the clock away
  // The recorded clip; `stall_after` stops the chunks there (the clock keeps answering without
  // bytes), `declared_total` overrides the size it announces.
  std::string voice_clip;
  std::optional<std::size_t> stall_after;
  std::optional<std::size_t> declared_total;
  // A clock that loses its place: every chunk starts at the clip's first byte, whatever the offset.
  bool ignore_pull_offset = false;
  // From the second pull on the clock answers this instead (a refusal), or drops "total_bytes", or
  // announces another size.
  std::optional<nlohmann::json> later_pull_reply;
  bool later_pull_drops_total = false;
  std::optional<std::size_t> later_pull_total;
  bool first_clip_path = true;  // whether "/api/v1/agent/voice/clip.wav" exists
};

class SimClockDevices {
 public:
  explicit SimClockDevices(SimClock& sim, SimDeviceOptions options = {});

  void set_options(SimDeviceOptions options);
  // The clip the clock holds from now on, the other options unchanged.
  void set_voice_clip(std::string clip);
  std::vector<SimUpload> uploads() const;
  // Power actions in order: "REBOOT", "REBOOT_DL", "poweroff", or the LAN path.
  std::vector<std::string> power_actions() const;
  std::vector<nlohmann::json> audio_tests() const;  // the LAN bodies and USB commands
  std::size_t voice_clears() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kh::test

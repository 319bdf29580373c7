#pragma once
// The completion voice's memo in the shared state: one lock that every completion-voice sync holds
// from start to end (so syncs run one after another), and the last clip prepared, by voice key.
// In memory only.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kh {

// One prepared completion clip: its words and voice, the WAV and the clock's ADPCM form.
struct PoeticVoiceClip {
  std::string language;
  std::string voice;
  std::string text;
  std::string wav;
  std::string adpcm;
  std::uint64_t duration_ms = 0;
};

struct PoeticVoiceMemo {
  std::string key;
  bool fell_back = false;  // made by the system voice after the cloud failed
  PoeticVoiceClip clip;
};

struct PoeticVoiceMemoSlot {
  std::mutex lock;
  std::optional<PoeticVoiceMemo> memo;  // only touched while `lock` is held
};

}  // namespace kh

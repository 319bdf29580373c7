#pragma once
// The completion voice's memo in the shared state: one lock that every completion-voice sync holds
// from start to end (so syncs run one after another), and the last clip prepared, by voice key.
// In memory only.
#include <mutex>
#include <optional>
#include <string>

#include "speech/completion_clips.h"

namespace kh {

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

#pragma once
// What the background tick remembers from one tick to the next.
#include <vector>

#include "state/change_detection.h"
#include "state/glint_state.h"
#include "state/tick_rules.h"

namespace kh {

struct TickMemory {
  std::vector<GlintSession> session_table;  // the coding agents' sessions, newest first
  PersonaPushMemory persona;
  MirrorMemory mirror;
  ChangeMemory changes;
};

}  // namespace kh

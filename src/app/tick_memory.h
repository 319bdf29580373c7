#pragma once
// What the background tick remembers from one tick to the next.
#include <vector>

#include "app/change_detection.h"
#include "app/glint_state.h"
#include "app/tick_rules.h"

namespace kh {

struct TickMemory {
  std::vector<GlintSession> session_table;  // the coding agents' sessions, newest first
  PersonaPushMemory persona;
  MirrorMemory mirror;
  ChangeMemory changes;
};

}  // namespace kh

#pragma once
// Telling the clock whether the desktop can answer local-talk turns ("ready" or
// "model_unavailable"), at most once every 3 s per link, and the local model probe cache behind
// the "local" answer.
#include <optional>
#include <string>

#include "state/local_talk_cells.h"
#include "conversation/clock_intercom.h"
#include "chat/local_model.h"
#include "core/steady_now.h"

namespace kh {

struct AppState;
struct DesktopSettings;


struct LocalTalkHostOutcome {
  enum Kind { skipped, reported, failed } kind = skipped;
  std::string state;  // reported: the state sent
  std::string error;  // failed: the link's text
};

// The probe of the local model server, reused for 10 s from the probe's end while the relevant
// settings stay the same. Both instants are read from `now`.
std::optional<LocalModelTarget> cached_local_model(AppState& state, const DesktopSettings& settings,
                                                   const SteadyNow& now = {});

// "ready" or "model_unavailable" for the chosen AI service.
std::string decide_local_talk_host_state(AppState& state, const DesktopSettings& settings, const SteadyNow& now = {});

// Skipped when the same link key was reported less than 3 s ago, counted from the end of that
// report's exchange with the clock: a clock that is slow to answer is not asked again at once.
LocalTalkHostOutcome report_local_talk_host_state(Cell<std::optional<LocalTalkHostReport>>& cell, AppState& state,
                                                  const ClockIntercomLink& link, const std::string& link_key,
                                                  const DesktopSettings& settings, const SteadyNow& now = {});

}  // namespace kh

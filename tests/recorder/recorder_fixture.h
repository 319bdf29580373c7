#pragma once
// A hub state on a simulated clock with its recorder, and a way to call commands through the
// command table as the front end does.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "state/app_state.h"
#include "state/commands.h"
#include "support/live_clock.h"
#include "support/sim_clock_recorder.h"
#include "app/registry.h"

namespace kh::test {

inline CommandReply call_command(const std::shared_ptr<AppState>& state, const std::string& name, nlohmann::json args) {
  static const auto table = build_command_table();
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto answer = promise->get_future();
  bool known = dispatch_command(*table, state, name, {std::move(args)},
                                [promise](CommandReply reply) { promise->set_value(std::move(reply)); });
  EXPECT_TRUE(known) << name;
  if (!known) return fail("<unknown command>");
  // Generous: a slow CI machine must not turn a working command into a failure.
  if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return fail("<no answer>");
  return answer.get();
}

struct RecorderClock : LiveClock {
  SimClockRecorder recorder{sim};
  RecorderClock() { use("http"); }
  CommandReply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return call_command(state, name, std::move(args));
  }
  std::vector<std::string> targets(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& r : sim.http_requests())
      if (r.method == method) out.push_back(r.target);
    return out;
  }
};

}  // namespace kh::test

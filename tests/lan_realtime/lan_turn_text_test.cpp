// The text a typed turn carries, through real sockets against a local model that holds its
// requests: a text longer than anyone says or types makes no turn, and the text of a turn that
// waits on the model counts in the sessions' memory budget until the turn ends.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/cell.h"
#include "lan_realtime/lan_limits.h"
#include "lan_realtime/lan_memory.h"
#include "lan_realtime/lan_server.h"
#include "lan_server_fixture.h"
#include "lan_turn_fakes.h"
#include "state/runtime.h"

namespace kh {
namespace {

using lan_test::client_frame;
using nlohmann::json;
using namespace std::chrono_literals;

// The LAN server on a loopback port of its own with the local model at `model`, counting in `memory`.
struct TextServer {
  TextServer(const std::string& model, std::shared_ptr<LanMemoryBudget> memory) {
    LanServerContext context;
    context.bridge.settings = [model] {
      DesktopSettings s;
      s.local_brain_target = "ollama";
      s.ollama_base_url = model;
      s.ollama_model = "held";
      return s;
    };
    context.bridge.runtime = std::make_shared<Cell<LanRealtimeRuntime>>();
    context.memory = std::move(memory);
    run_lan_accept_loop(*runtime, lan_test::listen_on_free_loopback_port(port), std::move(context));
  }
  ~TextServer() { stop_runtime(*runtime); }
  std::shared_ptr<Runtime> runtime = start_runtime({4, 16});
  unsigned short port = 0;
};

std::string detect(const std::string& text) {
  return client_frame(1, json{{"type", "listen"}, {"state", "detect"}, {"text", text}}.dump());
}

// True once `memory` counts nothing (false after a patience no machine needs).
bool budget_empties(const LanMemoryBudget& memory) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (memory.total() == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(LanTurnText, ATextPastTheLimitMakesNoTurnAndATurnsTextCountsUntilItEnds) {
  lan_test::HeldModel model;
  auto memory = std::make_shared<LanMemoryBudget>(kLanMemoryBudget);
  TextServer server(model.server.base_url(), memory);
  lan_test::ReleasedAtEnd release_model{model};
  auto c = lan_test::open_session(server.port);

  // A session runs two turns at once: had the long texts made turns, the last two would find no
  // room. A message's own bytes are counted only while it is handled.
  const std::string at_limit(kTurnTextLimit, 'a');
  c->send(detect(std::string(kTurnTextLimit + 1, 'x')));
  c->send(detect(std::string(15 * 1024 * 1024, 'x')));
  c->send(detect(at_limit));
  c->send(detect("and a short one"));
  ASSERT_TRUE(model.wait_for_requests(2));
  const auto asked = model.server.requests();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& r : asked) EXPECT_EQ(r.body.find("xxxx"), std::string::npos) << "a text past the limit made a turn";
  // Both turns wait on the model: what their texts hold is counted against the session.
  EXPECT_GE(memory->total(), lan_turn_text_cost(kTurnTextLimit) + lan_turn_text_cost(15));

  // Once the turns and the session have ended, nothing is counted any more.
  model.release();
  lan_test::read_until(*c, [](const json& m) { return m.value("type", "") == "llm"; });
  c->shutdown_write();
  EXPECT_TRUE(c->wait_until_server_end_closed(server.port));
  EXPECT_TRUE(budget_empties(*memory)) << memory->total() << " bytes still counted after the turns ended";
  EXPECT_EQ(model.requests(), 2);
}

}  // namespace
}  // namespace kh

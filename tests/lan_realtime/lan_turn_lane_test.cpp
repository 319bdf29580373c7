// LAN turns against a local model that keeps them waiting, through real sockets: sixteen sessions
// with two turns each hold no pool thread while the model thinks, so the LAN status route and the
// clock's USB commands (the simulated clock on a pseudo-terminal) are answered meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/registry.h"
#include "lan_realtime/lan_limits.h"
#include "lan_realtime/lan_server_hooks.h"
#include "lan_server_fixture.h"
#include "lan_turn_fakes.h"
#include "state/commands.h"
#include "state/runtime.h"
#include "support/http_server.h"
#include "support/live_clock.h"

namespace kh {
namespace {

using lan_test::client_frame;
using lan_test::RawConnection;
using nlohmann::json;
using namespace std::chrono_literals;

// Long enough for any machine to answer what is free to be answered; what waits behind the held
// turns would wait until the model is released, which happens only after these waits.
constexpr auto kPatience = 60s;


class LanTurnLane : public ::testing::Test, protected test::LiveClock {
 protected:
  std::shared_ptr<Runtime> runtime = start_runtime({4, 16});
  std::shared_ptr<const CommandTable> table = build_command_table();
  test::FakeSpeechService speech;

  LanTurnLane() { state->runtime = runtime; }
  ~LanTurnLane() override { stop_runtime(*runtime); }

  std::future<CommandReply> send(const std::string& name, json args = json::object()) {
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatch_from_door(*table, state, name, CommandPayload{std::move(args)},
                                   [answer](CommandReply reply) { answer->set_value(std::move(reply)); }));
    return future;
  }
};

TEST_F(LanTurnLane, HeldModelTurnsLeaveTheStatusRouteAndTheClockFree) {
  lan_test::HeldModel model;
  state->settings.write([&](DesktopSettings& s) {
    s.local_brain_target = "ollama";
    s.ollama_base_url = model.server.base_url();
    s.ollama_model = "slow";
    s.tts_mode = "openai";
    s.openai_tts_base_url = speech.base_url();
    s.openai_tts_api_key = "sk-test";
  });
  unsigned short port = 0;
  serve_lan_realtime(state, lan_test::listen_on_free_loopback_port(port), LanServerTimes{});

  std::vector<std::unique_ptr<RawConnection>> sessions;
  for (std::size_t i = 0; i < kSessionsTotal; ++i) {
    auto c = std::make_unique<RawConnection>(port, "127.0.0." + std::to_string(2 + i / kSessionsPerPeer));
    c->send(lan_test::upgrade_request());
    c->read_head();
    for (std::size_t t = 0; t < kTurnsPerSession; ++t)
      c->send(client_frame(1, R"({"type":"listen","state":"detect","text":"think it over"})"));
    sessions.push_back(std::move(c));
  }
  // Every turn of every session is waiting on the model at once: none waits for a thread first.
  const int held = static_cast<int>(kSessionsTotal * kTurnsPerSession);
  ASSERT_TRUE(model.wait_for_requests(held)) << model.requests() << " of " << held << " turns reached the model";

  auto status = std::async(std::launch::async, [port] {
    return lan_test::http_exchange(port, "GET /api/v1/lan/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  });
  struct Command {
    std::string name;
    json args;
  };
  std::vector<std::future<CommandReply>> commands;
  const std::vector<Command> usb{{"play_clock_chime", {{"chime", "done"}}}, {"refresh_now", json::object()}};
  for (const auto& c : usb) commands.push_back(send(c.name, c.args));

  ASSERT_EQ(status.wait_for(kPatience), std::future_status::ready) << "the status route waited behind the turns";
  EXPECT_EQ(status.get().status_line, "HTTP/1.1 200 OK");
  for (std::size_t i = 0; i < usb.size(); ++i) {
    SCOPED_TRACE(usb[i].name);
    ASSERT_EQ(commands[i].wait_for(kPatience), std::future_status::ready) << "the command waited behind the turns";
    auto reply = commands[i].get();
    EXPECT_TRUE(reply.ok()) << reply.error();
  }
  model.release();
  auto answer = lan_test::read_until(*sessions.front(), [](const json& m) { return m.value("type", "") == "llm"; });
  EXPECT_EQ(answer.back()["text"], "Thought it over.");
}

}  // namespace
}  // namespace kh

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "state/commands.h"
#include "state/runtime.h"
#include "link/usb_serial.h"
#include "support/fake_cloud.h"
#include "support/live_clock.h"
#include "app/registry.h"

namespace kh {
namespace {

using J = nlohmann::json;
using namespace std::chrono_literals;

// Long enough for any machine to run a job that is free to run; a job that is not free to run
// never would.
constexpr auto kPatience = 60s;

// Another USB conversation (a voice pull of a minute, say) that holds the link until released.
struct UsbLinkHolder {
  explicit UsbLinkHolder(AppState& state) {
    std::promise<void> holding;
    thread = std::thread([&state, &holding, released = released] {
      (void)run_usb_conversation(state.link.usb, [&]() -> Status {
        holding.set_value();
        released.wait();
        return {};
      });
    });
    holding.get_future().wait();
  }
  ~UsbLinkHolder() { release(); }
  void release() {
    if (!thread.joinable()) return;
    let_go.set_value();
    thread.join();
  }
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::thread thread;
};

class UsbCommands : public ::testing::Test, protected test::LiveClock {
 protected:
  static constexpr std::size_t kWorkers = 4;
  std::shared_ptr<Runtime> runtime = start_runtime({kWorkers, 16});
  std::shared_ptr<const CommandTable> table = build_command_table();

  UsbCommands() { state->runtime = runtime; }
  ~UsbCommands() override { stop_runtime(*runtime); }

  std::future<CommandReply> send(const std::string& name, J args = J::object()) {
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatch_from_door(*table, state, name, CommandPayload{std::move(args)},
                                   [answer](CommandReply reply) { answer->set_value(std::move(reply)); }));
    return future;
  }
};

// Another USB conversation (a voice pull of a minute, say) holds the link; the USB commands that
// queue behind it must leave the workers to every other command and the blocking pool to the
// child programs, and a queue past its bound is refused at once rather than held.
TEST_F(UsbCommands, WaitingUsbCommandsHoldNeitherWorkersNorTheWholeBlockingPool) {
  UsbLinkHolder holder(*state);

  std::vector<std::future<CommandReply>> chimes;
  for (std::size_t i = 0; i < kUsbLaneRunning + kUsbLaneQueue; ++i) chimes.push_back(send("play_clock_chime", {{"chime", "done"}}));
  auto refused = send("play_clock_chime", {{"chime", "done"}});
  EXPECT_EQ(refused.wait_for(kPatience), std::future_status::ready) << "a full queue took one more";

  auto other = send("check_firmware_update");
  EXPECT_EQ(other.wait_for(kPatience), std::future_status::ready) << "a command without a USB leg found no worker";
  std::promise<void> child;
  spawn_blocking(*runtime, [&] { child.set_value(); });
  EXPECT_EQ(child.get_future().wait_for(kPatience), std::future_status::ready)
      << "a child program found no blocking thread";

  holder.release();
  const CommandReply over = refused.get();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kUsbQueueFullText);
  for (auto& chime : chimes) {
    ASSERT_EQ(chime.wait_for(kPatience), std::future_status::ready);
    auto done = chime.get();
    EXPECT_TRUE(done.ok()) << done.error();
  }
  EXPECT_EQ(mcp_count("chime"), chimes.size());
}

// The copilot turns settle a step on the clock, the cloud agents send it a notice: while another
// USB conversation holds the link they wait on the USB lane, and every worker stays free.
TEST_F(UsbCommands, CommandsThatTalkToTheClockWaitOnTheUsbLane) {
  test::FakeCloud cloud;
  cloud.add_account("u@k.test", "pw", "U", 1000);
  const std::string token = cloud.sign_in_token("u@k.test");
  cloud.edit_services([](test::FakeCloudServices& s) { s.agora_configured = true; });
  use("usb");
  state->settings.write([&](DesktopSettings& s) {
    s.cloud_base_url = cloud.base_url();
    s.cloud_api_token = token;
  });
  state->glint_state.write([](GlintState& g) {
    g.connected = true;
    g.confirm_pending = true;
  });
  struct Case {
    std::string command;
    J args;
    std::string action;  // what reaches the clock
  };
  const std::vector<Case> cases = {
      {"assistant_send_message_cmd", {{"message", "approve"}}, "approve"},
      {"assistant_resolve_confirm_cmd", {{"decision", "reject"}}, "reject"},
      {"start_agora_rtc_agent_cmd", {{"mode", "m"}}, "notify"},
      {"run_cloud_remote_agent_cmd", {{"mode", "cloud_sandbox_agent"}, {"prompt", "p"}, {"audioOutputMode", "silent"}}, "notify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    sim.clear_records();
    UsbLinkHolder holder(*state);
    std::vector<std::future<CommandReply>> waiting;
    for (std::size_t i = 0; i < kWorkers; ++i) waiting.push_back(send(c.command, c.args));
    auto other = send("check_firmware_update");
    EXPECT_EQ(other.wait_for(kPatience), std::future_status::ready) << "a command without a USB leg found no worker";
    holder.release();
    for (auto& reply : waiting) {
      ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
      auto done = reply.get();
      EXPECT_TRUE(done.ok()) << done.error();
    }
    EXPECT_EQ(mcp_count(c.action), kWorkers);
  }
}

}  // namespace
}  // namespace kh

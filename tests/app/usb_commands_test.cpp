#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "state/commands.h"
#include "state/runtime.h"
#include "link/usb_serial.h"
#include "support/live_clock.h"
#include "app/registry.h"

namespace kh {
namespace {

using J = nlohmann::json;
using namespace std::chrono_literals;

// Long enough for any machine to run a job that is free to run; a job that is not free to run
// never would.
constexpr auto kPatience = 60s;

class UsbCommands : public ::testing::Test, protected test::LiveClock {
 protected:
  std::shared_ptr<Runtime> runtime = start_runtime({4, 16});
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
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::thread holder([&] {
    (void)run_usb_conversation(state->link.usb, [&]() -> Status {
      holding.set_value();
      released.wait();
      return {};
    });
  });
  holding.get_future().wait();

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

  release.set_value();
  holder.join();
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

}  // namespace
}  // namespace kh

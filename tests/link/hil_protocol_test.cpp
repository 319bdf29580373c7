/*
 * Checks the serial HIL protocol against a simulated clock on a pseudo-terminal. Commands go out
 * as "@@HIL:ACTION:B64_MCP:" followed by Base64 of compact, key-sorted JSON, after a
 * "@@HIL:PING@@" frame. The fixture's mcp helper runs one exchange inside a USB conversation,
 * which opens the serial port and closes it when done. The tests feed the reader acknowledgements,
 * configurations, log noise, errors, stale and oversized lines, and check how INFO and raw action
 * replies are read and when the port closes.
 */
#include "link/hil_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "link/base64.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "link/usb_serial.h"

namespace kh {
namespace {

using test::SimClock;
using test::SimLine;
using test::SimReply;
using test::SimSerialRequest;

class HilProtocol : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  SimClock sim;
  // The loopback link state points the USB side at the scratch folder. Its waits are widened for a
  // simulated clock.
  DeviceLinkState link = test::loopback_link_state(scratch.path());

  // Runs one MCP exchange in its own conversation, so the port is opened and closed around it. It
  // also checks that the reply came from the simulated port.
  Result<nlohmann::json> mcp(const nlohmann::json& command, std::uint64_t timeout_ms, bool wait_for_config) {
    return run_usb_conversation(link.usb, [&]() -> Result<nlohmann::json> {
      auto reply = usb_mcp_exchange(link.usb, sim.pty_path(), command, timeout_ms, wait_for_config);
      if (!reply) return fail(reply.error());
      EXPECT_EQ(reply->port, sim.pty_path());
      return reply->reply;
    });
  }
};

const nlohmann::json kNotify = {{"action", "notify"}, {"message", "hi"}};

// The action text the clock sees for a command. It uses the command's dump, which nlohmann::json
// writes compact with keys sorted.
std::string action_of(const nlohmann::json& command) {
  return "B64_MCP:" + base64_encode(command.dump());
}

TEST(HilFraming, CommandTravelsAsCompactSortedJsonInBase64) {
  // Keys given out of order come out sorted. JSON holding bytes that are not valid UTF-8 cannot be
  // dumped, so no action text is made.
  auto action = mcp_action_text(nlohmann::json{{"message", "hi"}, {"action", "notify"}});
  ASSERT_TRUE(action);
  EXPECT_EQ(*action, "B64_MCP:" + base64_encode(R"({"action":"notify","message":"hi"})"));
  EXPECT_FALSE(mcp_action_text(nlohmann::json{{"text", std::string("\xff\xfe")}}));
  // Frame text may not hold "@@" or line breaks, which would end the frame early and start a new
  // one.
  EXPECT_TRUE(hil_frame_text_safe("SIM_SET_LANG:zh-CN"));
  EXPECT_FALSE(hil_frame_text_safe("SIM_APPROVE@@\n@@HIL:REBOOT"));
  EXPECT_FALSE(hil_frame_text_safe("SIM\rAPPROVE"));
}

// One reply form: what the simulated clock sends for the action, whether the exchange waits for a
// configuration, and either the parsed reply or the exact error.
struct McpCase {
  const char* name;
  std::function<SimReply(const std::string& action)> reply;
  bool wait_for_config;
  std::optional<nlohmann::json> expected;  // nothing: an error
  std::string error;                       // "{A}" stands for the action text
};

TEST_F(HilProtocol, McpExchangeReadsEveryReplyForm) {
  const nlohmann::json config = {{"schema", "kalvory.device.config.v1"}, {"system", {{"ui_lang", "en"}}}};
  const std::vector<McpCase> cases = {
      {"echo acknowledgement with a JSON object",
       [](const std::string& a) { return SimReply{test::sim_ack(a, R"({"ok":true,"shown":1})")}; }, false,
       nlohmann::json{{"ok", true}, {"shown", 1}}, ""},
      {"short acknowledgement", [](const std::string&) { return SimReply{test::sim_short_ack("done")}; }, false,
       nlohmann::json{{"ok", true}, {"reply", "done"}}, ""},
      {"plain text echo acknowledgement, trimmed",
       [](const std::string& a) { return SimReply{test::sim_ack(a, " shown ")}; }, false,
       nlohmann::json{{"ok", true}, {"reply", "shown"}}, ""},
      {"log text before the marker",
       [](const std::string& a) { return SimReply{{"I (5120) hil: cmd " + test::sim_ack(a, R"({"ok":true})").text}}; },
       false, nlohmann::json{{"ok", true}}, ""},
      {"unrelated lines first",
       [](const std::string&) {
         // A boot log line and an acknowledgement for another action come first. Both are skipped
         // until the short acknowledgement arrives.
         return SimReply{{"boot: heap 123456"}, {"@@HIL_ACK:OTHER:ignored@@"}, test::sim_short_ack("x")};
       },
       false, nlohmann::json{{"ok", true}, {"reply", "x"}}, ""},
      {"configuration 40 ms after the acknowledgement, waiting",
       [&](const std::string& a) {
         // When waiting for a configuration, the acknowledgement is held and the configuration
         // sent 40 ms later replaces it as the answer.
         return SimReply{test::sim_ack(a, "ok"), test::sim_after(40, test::sim_config_json(config))};
       },
       true, config, ""},
      {"acknowledgement alone, waiting: the held acknowledgement",
       [](const std::string& a) { return SimReply{test::sim_ack(a, "ok")}; }, true,
       nlohmann::json{{"ok", true}, {"reply", "ok"}}, ""},
      {"not waiting: the first acknowledgement wins over a configuration",
       [&](const std::string& a) {
         // Without waiting, the reader returns at the first acknowledgement and ignores the
         // configuration after it.
         return SimReply{test::sim_ack(a, "ok"), test::sim_config_json(config)};
       },
       false, nlohmann::json{{"ok", true}, {"reply", "ok"}}, ""},
      {"an acknowledgement carrying a configuration returns at once",
       [](const std::string& a) {
         // An acknowledgement whose JSON already holds a configuration ends the wait at once, so
         // the later configuration is not read.
         return SimReply{test::sim_ack(a, R"({"config":{"a":1}})"), test::sim_config_json({{"late", true}})};
       },
       true, nlohmann::json{{"config", {{"a", 1}}}}, ""},
      {"configuration without an acknowledgement",
       [&](const std::string&) { return SimReply{test::sim_config_json(config)}; }, false, config, ""},
      {"invalid Base64 configuration on an acknowledgement line",
       [](const std::string&) {
         // A configuration marker with bad Base64 is ignored, and the short acknowledgement on the
         // same line is still found.
         return SimReply{{test::sim_config_json_raw("not*base64").text + " " + test::sim_short_ack("fine").text}};
       },
       false, nlohmann::json{{"ok", true}, {"reply", "fine"}}, ""},
      {"error message keeps its trailing blank",
       [](const std::string&) { return SimReply{test::sim_hil_err("busy ")}; }, false, std::nullopt,
       "usb_hil_error:busy "},
      {"acknowledgement prefix without its closing marker is no acknowledgement",
       [](const std::string& a) { return SimReply{{"@@HIL_ACK:" + a + ":cut short"}}; }, false, std::nullopt,
       "usb_action_timeout:{A}"},
      {"silence", [](const std::string&) { return SimReply{}; }, false, std::nullopt, "usb_action_timeout:{A}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is replaced for each case, so each case sees only its own reply form.
    sim.on_serial("MCP:notify", [&](const SimSerialRequest& r) { return c.reply(r.action); });
    auto reply = mcp(kNotify, 400, c.wait_for_config);
    if (c.expected) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, *c.expected);
    } else {
      ASSERT_FALSE(reply);
      std::string error = c.error;
      // Replaces the "{A}" placeholder with the real action text, since timeout errors name the
      // action.
      if (auto at = error.find("{A}"); at != std::string::npos) error.replace(at, 3, action_of(kNotify));
      EXPECT_EQ(reply.error(), error);
    }
  }
}

// With no handler, the simulated clock's default reply to an MCP command is {"ok":true}.
TEST_F(HilProtocol, McpCommandReachesTheClockDecoded) {
  auto reply = mcp(kNotify, 600, false);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (nlohmann::json{{"ok", true}}));
  auto commands = sim.mcp_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].via, "usb");
  EXPECT_EQ(commands[0].command, kNotify);
  // The clock decoded the Base64 back to the same command. On the line, one ping went before one
  // action frame.
  auto frames = sim.serial_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], "@@HIL:PING@@");
  EXPECT_EQ(frames[1], "@@HIL:ACTION:" + action_of(kNotify) + "@@");
}

// A stale acknowledgement for this exact action is sent and given 50 ms to arrive before the
// request. The exchange still times out, because input that arrived before the request was sent is
// never read as its answer.
TEST_F(HilProtocol, ReplySentBeforeTheRequestIsNeverTakenForTheAnswer) {
  sim.on_serial("MCP:notify", [](const SimSerialRequest&) { return SimReply{}; });
  auto reply = run_usb_conversation(link.usb, [&]() -> Result<nlohmann::json> {
    auto port = ensure_serial_port(link.usb, sim.pty_path());
    if (!port) return fail(port.error());
    // A stale acknowledgement for exactly this command, already waiting when the request goes out.
    sim.send_serial(test::sim_ack(action_of(kNotify), R"({"stale":true})").text + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return with_serial_port(link.usb,
                            [&](OpenSerialPort& open) { return b64_mcp_exchange(open, kNotify, 300, false); });
  });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "usb_action_timeout:" + action_of(kNotify));
}

// A 200 KiB line with no line feed is dropped as too long. The acknowledgement after it is still
// read, within the longer 3000 ms wait.
TEST_F(HilProtocol, LongLineWithoutLineFeedIsDroppedAndTheAnswerStillFound) {
  sim.on_serial("MCP:notify", [](const SimSerialRequest& r) {
    return SimReply{{std::string(200 * 1024, 'x'), 0, false}, test::sim_ack(r.action, R"({"ok":true})")};
  });
  auto reply = mcp(kNotify, 3000, false);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (nlohmann::json{{"ok", true}}));
}

// Both exchanges use one conversation, and each sends its own ping before its action. Once the
// conversation returns, the port slot is empty.
TEST_F(HilProtocol, TwoExchangesInOneConversationReuseTheOpenPort) {
  auto replies = run_usb_conversation(link.usb, [&]() -> Result<int> {
    for (int i = 0; i < 2; ++i) {
      auto reply = usb_mcp_exchange(link.usb, sim.pty_path(), kNotify, 600, false);
      if (!reply) return fail(reply.error());
    }
    return 2;
  });
  ASSERT_TRUE(replies) << replies.error();
  std::string action = "@@HIL:ACTION:" + action_of(kNotify) + "@@";
  EXPECT_EQ(sim.serial_frames(), (std::vector<std::string>{"@@HIL:PING@@", action, "@@HIL:PING@@", action}));
  bool closed = false;
  link.usb.serial_port->write([&](SerialPortSlot& slot) { closed = !slot.has_value(); });
  EXPECT_TRUE(closed) << "the conversation closes the port";
}

// INFO replies: an object or an array between "@@HIL_INFO:" and "@@" is taken, even after log
// text. A missing closing marker or bad JSON gives the listed error prefix.
TEST_F(HilProtocol, InfoExchange) {
  struct InfoCase {
    const char* name;
    std::optional<SimReply> reply;  // nothing: the default reply
    std::optional<nlohmann::json> expected;
    std::string error_prefix;
  };
  const std::vector<InfoCase> cases = {
      {"default info object", std::nullopt, test::sim_default_info(), ""},
      {"an array is accepted", SimReply{{"@@HIL_INFO:[1,2]@@"}}, nlohmann::json::array({1, 2}), ""},
      {"after log text", SimReply{{"log line"}, {"W (1) x: @@HIL_INFO:{\"fw_version\":\"1.0.6\"}@@"}},
       nlohmann::json{{"fw_version", "1.0.6"}}, ""},
      {"no closing marker", SimReply{{"@@HIL_INFO:{\"a\":1}"}}, std::nullopt, "malformed_hil_info"},
      {"not JSON", SimReply{{"@@HIL_INFO:{oops@@"}}, std::nullopt, "hil_info_json_err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) {
      sim.on_serial("INFO", [r = *c.reply](const SimSerialRequest&) { return r; });
    } else {
      // A null handler gives the simulated clock's default INFO reply.
      sim.on_serial("INFO", nullptr);
    }
    auto info = run_usb_conversation(link.usb, [&] { return read_hil_info(link.usb, sim.pty_path()); });
    if (c.expected) {
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(info->info, *c.expected);
      EXPECT_EQ(info->port, sim.pty_path());
    } else {
      ASSERT_FALSE(info);
      // Only the prefix is compared, since the JSON error text after it comes from the parser.
      EXPECT_EQ(info.error().substr(0, c.error_prefix.size()), c.error_prefix);
    }
  }
}

// An INFO that never comes gives "usb_info_timeout". By the time read_hil_info returns, it has
// already closed the port, before the conversation ends.
TEST_F(HilProtocol, InfoTimeoutClosesThePort) {
  sim.on_serial("INFO", [](const SimSerialRequest&) { return SimReply{}; });
  bool closed = false;
  auto info = run_usb_conversation(link.usb, [&]() -> Result<HilInfoReply> {
    auto result = read_hil_info(link.usb, sim.pty_path());
    link.usb.serial_port->write([&](SerialPortSlot& slot) { closed = !slot.has_value(); });
    return result;
  });
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "usb_info_timeout");
  EXPECT_TRUE(closed);
}

// A clock given longer for its PONG gets as long for its INFO: the widened waits of a simulated
// clock on a loaded machine cover an INFO that comes after the product's 600 ms.
TEST_F(HilProtocol, InfoWaitsAsLongAsAWidenedPong) {
  // The loopback link state must give a new port at least 1500 ms for its PONG. Otherwise the 900
  // ms INFO delay below would prove nothing.
  ASSERT_GE(link.usb.ping_new_port, std::chrono::milliseconds(1500));
  sim.on_serial("INFO", [](const SimSerialRequest&) {
    return SimReply{test::sim_after(900, test::sim_info(test::sim_default_info()))};
  });
  auto info = run_usb_conversation(link.usb, [&] { return read_hil_info(link.usb, sim.pty_path()); });
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->info, test::sim_default_info());
}

// Raw actions return the acknowledgement text untrimmed, unlike the MCP path, plus parsed JSON
// only when the text is valid JSON. A missing closing marker gives empty text, not a timeout.
TEST_F(HilProtocol, RawActionReplies) {
  struct ActionCase {
    const char* name;
    SimReply reply;
    std::string text;
    std::optional<nlohmann::json> json;
  };
  const std::vector<ActionCase> cases = {
      {"text kept untrimmed", {test::sim_ack("SIM_APPROVE", " ok ")}, " ok ", std::nullopt},
      {"JSON object", {test::sim_ack("SIM_APPROVE", R"({"ok":true})")}, R"({"ok":true})", nlohmann::json{{"ok", true}}},
      {"nothing between the prefix and the end", {test::sim_ack("SIM_APPROVE", "")}, "", std::nullopt},
      {"no closing marker gives an empty text", {{"@@HIL_ACK:SIM_APPROVE:half"}}, "", std::nullopt},
      {"text that only looks like JSON", {test::sim_ack("SIM_APPROVE", "{nope")}, "{nope", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.on_serial("ACTION:SIM_APPROVE", [r = c.reply](const SimSerialRequest&) { return r; });
    auto reply =
        run_usb_conversation(link.usb, [&] { return hil_action(link.usb, sim.pty_path(), "SIM_APPROVE", 400); });
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, c.text);
    EXPECT_EQ(reply->json, c.json);
  }

  // With no acknowledgement at all, the raw action times out with an error naming the action.
  sim.on_serial("ACTION:SIM_APPROVE", [](const SimSerialRequest&) { return SimReply{}; });
  auto silent =
      run_usb_conversation(link.usb, [&] { return hil_action(link.usb, sim.pty_path(), "SIM_APPROVE", 200); });
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "usb_action_timeout:SIM_APPROVE");

  sim.clear_records();
  // Action text that would close the frame and inject another is refused before any frame is
  // written, not even a ping.
  auto injected = run_usb_conversation(
      link.usb, [&] { return hil_action(link.usb, sim.pty_path(), "SIM_APPROVE@@\n@@HIL:REBOOT", 200); });
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), "Invalid HIL action text");
  EXPECT_TRUE(sim.serial_frames().empty());
}

}  // namespace
}  // namespace kh

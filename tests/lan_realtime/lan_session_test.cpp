// LAN voice sessions: the message protocol through python3-websockets as an independent client,
// and the framing edge cases (unmasked frames, limits, continuation errors, bytes after the head)
// through raw sockets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "lan_server_fixture.h"
#include "platform/child_process.h"

namespace kh {
namespace {

using lan_test::client_frame;
using lan_test::RawConnection;
using lan_test::read_server_frame;
using nlohmann::json;

json run_python_client(unsigned short port, const std::vector<std::string>& args) {
  const char* source = std::getenv("KH_SOURCE_DIR");
  const std::filesystem::path root =
      source ? std::filesystem::path(source) : current_exe_path().value_or("").parent_path().parent_path().parent_path();
  const std::string script = (root / "tests" / "lan_realtime" / "lan_ws_client.py").string();
  platform::ChildRun run;
  run.argv = {"/usr/bin/python3", script, std::to_string(port)};
  for (const auto& a : args) run.argv.push_back(a);
  run.deadline = std::chrono::seconds(60);
  auto done = platform::run_child(run);
  if (!done) {
    ADD_FAILURE() << done.error();
    return nullptr;
  }
  if (done->exit_code != 0) {
    ADD_FAILURE() << done->err;
    return nullptr;
  }
  return json::parse(done->out);
}

class LanSession : public ::testing::Test {
 protected:
  lan_test::LanServerFixture server{R"({"local_brain_target":"terminal"})"};

  // An upgraded raw connection; `after_head` rides in the same write as the request.
  std::unique_ptr<RawConnection> open_session(const std::string& after_head = "") {
    auto c = std::make_unique<RawConnection>(server.port());
    const std::string req = lan_test::upgrade_request();
    c->send(req + after_head);
    std::string head = c->read_head();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    return c;
  }
};

TEST_F(LanSession, MessageProtocolWithAnIndependentClient) {
  json out = run_python_client(server.port(), {"protocol"});
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["pongs"], json::parse(R"([{"type":"pong"},{"ts":"t1","type":"pong"},{"ts":12.5,"type":"pong"},
                                          {"ts":{"a":[1]},"type":"pong"},{"ts":"frag","type":"pong"}])"));
  const json& hellos = out["hellos"];
  ASSERT_EQ(hellos.size(), 2u);
  const std::string id = hellos[0]["session_id"];
  EXPECT_EQ(id.rfind("lan_", 0), 0u);
  for (const auto& hello : hellos) {
    EXPECT_EQ(hello, (json{{"active_rtc_provider", "lan-openclaw"},
                           {"audio_params", {{"channels", 1}, {"format", "pcm"}, {"frame_duration", 60}, {"sample_rate", 16000}}},
                           {"brain_target", "openclaw"},
                           {"session_id", id},
                           {"transport", "lan_local_ws"},
                           {"type", "hello"}}));
  }
  const json empty_stt = {{"credits_charged", 0}, {"text", ""}, {"type", "stt"}};
  EXPECT_EQ(out["stts"], json::array({empty_stt, empty_stt}));
  EXPECT_EQ(out["control_pong"], true);
  EXPECT_EQ(out["close_code"], 1001);

  // The next session takes the next number.
  auto c = open_session();
  c->send(client_frame(1, R"({"type":"hello"})"));
  auto hello = read_server_frame(*c);
  ASSERT_TRUE(hello);
  auto reply = json::parse(hello->payload);
  EXPECT_EQ(reply["brain_target"], "terminal");  // from the settings when the session names none
  EXPECT_EQ(reply["session_id"], "lan_" + std::to_string(std::stoull(id.substr(4)) + 1));
}

TEST_F(LanSession, FramingEdgesThroughRawSockets) {
  // Bytes after the head in the same write never reach the session.
  auto c = open_session(client_frame(1, R"({"type":"ping","ts":"early"})"));
  c->send(client_frame(1, R"({"type":"ping","ts":"unmasked"})", true, false));
  auto pong = read_server_frame(*c);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 1);
  EXPECT_EQ(pong->payload, R"({"ts":"unmasked","type":"pong"})");

  // A control frame between fragments; a new text frame drops the partial one.
  c->send(client_frame(1, R"({"type":"ping","ts":"lost)", false));
  c->send(client_frame(1, R"({"type":"ping",)", false));
  c->send(client_frame(9, "mid"));
  c->send(client_frame(0, R"("ts":"kept"})", true));
  auto control = read_server_frame(*c);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->opcode, 10);
  EXPECT_EQ(control->payload, "mid");
  auto kept = read_server_frame(*c);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload, R"({"ts":"kept","type":"pong"})");

  // A 126-length frame and an empty close, answered with 1000.
  c->send(client_frame(1, R"({"type":"ping","ts":")" + std::string(300, 'x') + "\"}"));
  auto big = read_server_frame(*c);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->payload.size(), 300u + 23);
  c->send(client_frame(8, ""));
  auto close = read_server_frame(*c);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->payload, std::string("\x03\xE8", 2));
  EXPECT_TRUE(c->closed_without_data());
}

TEST_F(LanSession, ProtocolErrorsEndTheSessionWithoutAnswer) {
  std::string oversized = client_frame(2, "");
  oversized[1] = static_cast<char>(0x80 | 127);
  oversized.insert(2, std::string("\x00\x00\x00\x00\x01\x00\x00\x01", 8));  // 16777217 bytes announced
  // A control frame carries at most 125 bytes.
  for (const auto& bad : {oversized, client_frame(0, "orphan"), client_frame(3, "x"), client_frame(11, "x"),
                          client_frame(9, std::string(126, 'p')), client_frame(8, std::string(126, '\x03'))}) {
    auto c = open_session();
    c->send(bad);
    EXPECT_TRUE(c->closed_without_data());
  }
  // A close with a code is echoed with that code.
  auto c = open_session();
  c->send(client_frame(8, std::string("\x03\xE9", 2) + "bye"));
  auto close = read_server_frame(*c);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, std::string("\x03\xE9", 2));
}

}  // namespace
}  // namespace kh

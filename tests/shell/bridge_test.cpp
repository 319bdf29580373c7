#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include <future>
#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "core/settings_file.h"
#include "support/hub_fixture.h"
#include "support/other_account.h"
#include "support/ws_client.h"

namespace kh {
namespace {

using nlohmann::json;

// A body that waits (the keyring's unlock prompt, the clipboard, a child program) runs on a
// worker: the bridge's thread goes on serving every other call meanwhile.
TEST(LoopbackBridge, ABodyThatWaitsStallsNoOtherCall) {
  std::promise<void> entered, gate;
  std::shared_future<void> opened = gate.get_future().share();
  test::HubFixture hub({}, "{}", [&entered, opened](CommandTable& table) {
    add_command(table, "wait_for_gate", CommandKind::sync,
                [&entered, opened](AppState&, const std::string&, const CommandPayload&) -> CommandReply {
                  entered.set_value();
                  opened.wait();
                  return nlohmann::ordered_json("opened");
                });
  });
  struct OpenOnExit {
    std::promise<void>& gate;
    ~OpenOnExit() { gate.set_value(); }
  };
  auto waiting = std::async(std::launch::async, [&] { return hub.call("wait_for_gate"); });
  {
    OpenOnExit open_gate{gate};
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto other = hub.call("get_settings");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->status, 200);
  }
  auto answer = waiting.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "\"opened\"");
}

TEST(LoopbackBridge, RefusesRequestsWithoutTheRightTokenHostOrOrigin) {
  test::HubFixture hub;
  std::string port = std::to_string(hub.port());
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    HttpHeaders headers;
    long status;
  };
  const std::string bearer = "Bearer " + hub.token();
  const Case cases[] = {
      {"right token", "POST", "/ipc/get_settings", {{"Authorization", bearer}}, 200},
      {"no token", "POST", "/ipc/get_settings", {}, 401},
      {"wrong token", "POST", "/ipc/get_settings", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"token prefix", "POST", "/ipc/get_settings", {{"Authorization", bearer.substr(0, 20)}}, 401},
      {"token as query", "POST", "/ipc/get_settings?token=" + hub.token(), {}, 401},
      {"localhost host", "POST", "/ipc/get_settings", {{"Authorization", bearer}, {"Host", "localhost:" + port}}, 200},
      {"other host", "POST", "/ipc/get_settings", {{"Authorization", bearer}, {"Host", "evil.example:" + port}}, 403},
      {"other port", "POST", "/ipc/get_settings", {{"Authorization", bearer}, {"Host", "127.0.0.1:1"}}, 403},
      {"rebinding name", "GET", "/", {{"Host", "kalvory.attacker.test"}}, 403},
      {"own origin", "POST", "/ipc/get_settings", {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {"foreign origin", "POST", "/ipc/get_settings", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403},
      {"null origin", "GET", "/", {{"Origin", "null"}}, 403},
      {"unknown command", "POST", "/ipc/no_such_command", {{"Authorization", bearer}}, 404},
      {"command by GET", "GET", "/ipc/get_settings", {{"Authorization", bearer}}, 405},
      {"page", "GET", "/", {}, 200},
      {"missing asset", "GET", "/assets/none.js", {}, 404},
  };
  for (const auto& c : cases) {
    HttpRequest request{c.method, hub.base_url() + c.path, c.headers, c.method == "POST" ? "{}" : ""};
    auto res = http_fetch(HttpClientConfig{}, request);
    ASSERT_TRUE(res) << c.what << ": " << res.error();
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
  }
}

// A raw connection to the bridge, to see exactly when the bridge closes it.
class Raw {
 public:
  explicit Raw(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "no connection";
  }
  ~Raw() { ::close(fd_); }
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the bridge closes; nothing when it did not within the guard.
  std::optional<std::string> read_to_close() {
    std::string out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
      char buf[8192];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return out;
      out.append(buf, static_cast<std::size_t>(got));
    }
  }
  // One answer's head and body (by its Content-Length), the connection left open.
  std::string read_answer() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
    const auto at = out.find("Content-Length: ");
    std::size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
    while (length > 0 && ::recv(fd_, &c, 1, 0) == 1) {
      out += c;
      --length;
    }
    return out;
  }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
};

TEST(LoopbackBridge, HoldsOnlyWhatItMustOfAnyLocalProgram) {
  test::HubFixture hub;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(hub.port()) + "\r\n";
  // Without the token, one answer and the end, although the client asked to keep the connection.
  {
    Raw c(hub.port());
    c.send("GET /assets/none.js HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n"
           "GET /assets/none.js HTTP/1.1\r\n" + host + "\r\n");
    auto all = c.read_to_close();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(all->find("HTTP/1.1", 1), std::string::npos) << *all;
  }
  // A head that never comes is closed.
  {
    Raw silent(hub.port());
    silent.send("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(silent.read_to_close());
  }
  // At most 64 connections are held (event doors, which stay open and wait); one more closes the
  // oldest of them and is served itself.
  // Each of the 64 is served once the bridge has let go of any earlier connection it still counts.
  const std::string events = "GET /ipc/events?token=" + hub.token() + " HTTP/1.1\r\n" + host +
                             "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 64; ++i) {
    for (int attempt = 0; attempt < 1500; ++attempt) {
      auto c = std::make_unique<Raw>(hub.port());
      c->send(events);
      if (c->read_answer().rfind("HTTP/1.1 101", 0) == 0) {
        held.push_back(std::move(c));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(held.size(), 64u);
  Raw over(hub.port());
  over.send(events);
  EXPECT_EQ(over.read_answer().rfind("HTTP/1.1 101", 0), 0u);
  auto oldest = held.front()->read_to_close();
  ASSERT_TRUE(oldest) << "the oldest event door was closed to make room";
}

// Another local account holds more silent connections than the cap and opens a new one for each
// the bridge closes: the user's requests, which show the token, are answered every time.
TEST(LoopbackBridge, AnotherAccountsSilentConnectionsNeverLockTheUserOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  test::HubFixture hub;
  test::SilentConnections nobody(hub.port(), 70);
  ASSERT_TRUE(nobody.ready());
  int answered = 0;
  std::string failures;
  for (int i = 0; i < 30; ++i) {
    auto res = hub.call("get_settings");
    if (res && res->status == 200) ++answered;
    else failures += (res ? std::to_string(res->status) : res.error()) + "; ";
  }
  EXPECT_EQ(answered, 30) << failures;
}

// A browser opens connections before it has a request to send. Another local account holds 200
// silent connections and opens a new one for each the bridge closes: the user's own connections are
// never the ones closed to make room, however late their request comes.
TEST(LoopbackBridge, AnotherAccountsSilentConnectionsNeverCloseTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  test::HubFixture hub;
  test::SilentConnections nobody(hub.port(), 200);
  ASSERT_TRUE(nobody.ready());
  const std::string request = "POST /ipc/get_settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(hub.port()) +
                              "\r\nAuthorization: Bearer " + hub.token() +
                              "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  using std::chrono::milliseconds;
  const milliseconds delays[] = {milliseconds(0), milliseconds(5), milliseconds(20), milliseconds(100),
                                 milliseconds(1000)};
  for (milliseconds delay : delays) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 20; ++i)
      answers.push_back(std::async(std::launch::async, [&hub, &request, delay] {
        Raw connection(hub.port());
        std::this_thread::sleep_for(delay);
        connection.send(request);
        return connection.read_to_close().value_or("no end within the guard");
      }));
    int answered = 0;
    std::string failures;
    for (auto& answer : answers) {
      const std::string text = answer.get();
      if (text.rfind("HTTP/1.1 200", 0) == 0) ++answered;
      else failures += "[" + text.substr(0, 40) + "] ";
    }
    EXPECT_EQ(answered, 20) << "head after " << delay.count() << " ms: " << failures;
  }
}

// Two Host lines: which host is meant is for each reader to guess, so none is served, even when
// both name the bridge.
TEST(LoopbackBridge, MoreThanOneHostIsABadRequest) {
  test::HubFixture hub;
  const std::string own = "Host: 127.0.0.1:" + std::to_string(hub.port()) + "\r\n";
  const std::string bearer = "Authorization: Bearer " + hub.token() + "\r\n";
  struct Case {
    std::string head;
    std::string status;
  };
  const Case cases[] = {
      {"POST /ipc/get_settings HTTP/1.1\r\nHost: attacker.example\r\n" + own + bearer + "Content-Length: 0\r\n\r\n", "400"},
      {"POST /ipc/get_settings HTTP/1.1\r\n" + own + own + bearer + "Content-Length: 0\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\n" + own + "host: localhost:" + std::to_string(hub.port()) + "\r\n\r\n", "400"},
      {"POST /ipc/get_settings HTTP/1.1\r\n" + own + bearer + "Content-Length: 0\r\n\r\n", "200"},
  };
  for (const auto& c : cases) {
    Raw raw(hub.port());
    raw.send(c.head);
    const std::string answer = raw.read_answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.head << "\n" << answer;
    if (c.status == "400") EXPECT_NE(answer.find(R"({"error":"more than one Host header"})"), std::string::npos) << answer;
  }
}

TEST(LoopbackBridge, AnswersCommandsAndTheirRejections) {
  test::HubFixture hub;
  auto settings = hub.call("get_settings", "");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200);
  EXPECT_EQ(settings->body.rfind(R"({"ai_service":)", 0), 0u) << "keys in declaration order";

  auto missing = hub.call("play_voice_clip", "{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(json::parse(missing->body),
            json({{"error", "command play_voice_clip missing required key wavPath"}}));

  auto raw = hub.call("play_voice_clip", "not json at all");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 400);
  auto free_of_args = hub.call("get_device_state", "not json at all");
  ASSERT_TRUE(free_of_args);
  EXPECT_EQ(free_of_args->status, 200);
  EXPECT_EQ(json::parse(free_of_args->body)["connected"], false);

  auto unknown = hub.call("Get_Settings");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(json::parse(unknown->body)["error"], "command Get_Settings not found");
}

// Parsing keeps only the last of a repeated key; the door passes the repeats on so that the audio
// test's request, which must refuse them, still sees them. The same request without the repeat
// gets past its reading (and fails later, at the clock this hub has none of).
TEST(LoopbackBridge, PassesRepeatedKeysOnToTheCommand) {
  test::HubFixture hub;
  const std::string refusal = "invalid args `req` for command `device_audio_test`: duplicate field `mode`";
  auto repeated =
      hub.call("device_audio_test", R"({"req":{"mode":"voice","fallback_to_mac":false,"mode":"signature"}})");
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->status, 400);
  EXPECT_EQ(json::parse(repeated->body), json({{"error", refusal}}));

  auto once = hub.call("device_audio_test", R"({"req":{"mode":"signature","fallback_to_mac":false}})");
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(once->status, 400);
  EXPECT_NE(json::parse(once->body)["error"], refusal);
}

TEST(LoopbackBridge, ServesTheEmbeddedPageWithItsPolicy) {
  test::HubFixture hub;
  auto plain = http_fetch(HttpClientConfig{}, {"GET", hub.base_url() + "/"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(plain->body.find("<html"), std::string::npos);
  auto csp = plain->header("content-security-policy");
  ASSERT_TRUE(csp);
  EXPECT_NE(csp->find("connect-src 'self' ws://127.0.0.1:" + std::to_string(hub.port())), std::string::npos);
  EXPECT_NE(csp->find("default-src 'none'"), std::string::npos);

  auto zipped = http_fetch(HttpClientConfig{}, {"GET", hub.base_url() + "/index.html", {{"Accept-Encoding", "gzip"}}});
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->header("content-encoding"), "gzip");
  EXPECT_EQ(static_cast<unsigned char>(zipped->body[0]), 0x1f);
}

TEST(LoopbackBridge, EventsDoorNeedsTheTokenAndTheOwnOrigin) {
  test::HubFixture hub;
  std::string error;
  EXPECT_EQ(test::WsClient::connect(hub.port(), "/ipc/events", {}, &error), nullptr);
  EXPECT_EQ(error.substr(0, 3), "401");
  EXPECT_EQ(test::WsClient::connect(hub.port(), "/ipc/events?token=" + std::string(64, 'a'), {}, &error), nullptr);
  EXPECT_EQ(test::WsClient::connect(hub.port(), "/ipc/events?token=" + hub.token(),
                                    {{"Origin", "http://evil.example"}}, &error),
            nullptr);
  EXPECT_EQ(error.substr(0, 3), "403");
  auto ok = test::WsClient::connect(hub.port(), "/ipc/events?token=" + hub.token(),
                                    {{"Origin", "http://127.0.0.1:" + std::to_string(hub.port())}}, &error);
  ASSERT_NE(ok, nullptr) << error;
}

TEST(LoopbackBridge, SaveDesktopSettingsEndToEnd) {
  test::HubFixture hub;
  std::string error;
  auto events = test::WsClient::connect(hub.port(), "/ipc/events?token=" + hub.token(), {}, &error);
  ASSERT_NE(events, nullptr) << error;
  for (int i = 0; i < 200 && !hub.state().shell.main_window_visible() && platform::bridge_event_clients(hub.bridge()) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  json settings = json::parse(hub.call("get_settings")->body);
  settings["language"] = "zh-TW";
  settings["ai_service"] = "openai";
  settings["ollama_model"] = "  ";
  auto saved = hub.call("save_desktop_settings", json({{"settings", settings}}).dump());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(saved->body, "null");

  // The file holds the normalised settings.
  auto file = read_desktop_settings_text(hub.home().read(".kalvory/desktop_config.json"));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->language, "zh-TW");
  EXPECT_EQ(file->ai_service, "openai");
  EXPECT_EQ(file->ollama_model, "qwen2.5:7b");
  EXPECT_EQ(*file, settings_snapshot(hub.state()));

  // The open front end hears it with the keys in declaration order.
  auto message = events->read(std::chrono::seconds(5));
  ASSERT_TRUE(message);
  auto event = json::parse(*message);
  EXPECT_EQ(event["event"], "glint://settings");
  EXPECT_EQ(event["payload"]["language"], "zh-TW");
  EXPECT_NE(message->find(R"("payload":{"ai_service":"openai","clock_url")"), std::string::npos) << *message;

  // A settings object of the wrong shape is refused before anything is written.
  auto refused = hub.call("save_desktop_settings", R"({"settings":{"tts_rate":"fast"}})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(json::parse(refused->body)["error"],
            "invalid args `settings` for command `save_desktop_settings`: invalid type: string \"fast\", expected u32");
  EXPECT_EQ(settings_snapshot(hub.state()).language, "zh-TW");
}

}  // namespace
}  // namespace kh

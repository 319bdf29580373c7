#include "cloud/browser_login.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cloud/session.h"
#include "cloud_fixture.h"
#include "support/link_fixtures.h"

namespace kh {
namespace {

using Json = nlohmann::json;
using test::CloudFixture;

TEST(BrowserCallbackParsing, PercentDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b", "a b"},
      {"%7e%7E", "~~"},
      {"a+b", "a b"},
      {"%zz", "%zz"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%E4%BD%A0", "\xE4\xBD\xA0"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%2B", "+"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(percent_decode(text), expected) << text;
}

TEST(BrowserCallbackParsing, RequestLineAndQuery) {
  struct Case {
    std::string bytes;
    std::string path;
    std::map<std::string, std::string> query;
  };
  const Case cases[] = {
      {"GET /auth/callback?state=s&token=t&token=u HTTP/1.1\r\nHost: x\r\n\r\n", "/auth/callback",
       {{"state", "s"}, {"token", "u"}}},
      {"POST /auth/callback?&&flag&e%6Dail=a%40b.c&name= HTTP/1.1", "/auth/callback",
       {{"flag", ""}, {"email", "a@b.c"}, {"name", ""}}},
      {"GET\t/favicon.ico  HTTP/1.1\n", "/favicon.ico", {}},
      {"GARBAGE", "/", {}},
      {"", "/", {}},
      {"GET /auth/callback/?state=s HTTP/1.1", "/auth/callback/", {{"state", "s"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_callback_request(c.bytes);
    EXPECT_EQ(parsed.path, c.path) << c.bytes;
    EXPECT_EQ(parsed.query, c.query) << c.bytes;
  }
}

TEST(BrowserCallbackPage, ResponseFramingAndLanguage) {
  std::string page = callback_page_html("200 OK", "T", "M", true, "zh-HK");
  auto head_end = page.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string body = page.substr(head_end + 4);
  EXPECT_EQ(page.substr(0, head_end),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close");
  EXPECT_NE(body.find("<html lang=\"zh-TW\">"), std::string::npos);
  EXPECT_NE(body.find("Kalvory TaskLamp · 授權成功"), std::string::npos);
  EXPECT_NE(body.find("background:#EA4C00"), std::string::npos);
  std::string failed = callback_page_html("400 Bad Request", "<T>", "a&b \"c\" 'd'", false, "fr");
  EXPECT_NE(failed.find("Kalvory TaskLamp · Authorization Failed"), std::string::npos);
  EXPECT_NE(failed.find("<h1>&lt;T&gt;</h1><p>a&amp;b &quot;c&quot; &#39;d&#39;</p>"), std::string::npos);
  EXPECT_NE(failed.find("background:#DC2626"), std::string::npos);
}

TEST(BrowserOpener, ExitStatusTexts) {
  test::ScratchDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    auto path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  EXPECT_TRUE(open_url_in_browser("http://127.0.0.1:1/", script("ok", "exit 0")));
  EXPECT_EQ(open_url_in_browser("u", script("three", "exit 3")).error(), "浏览器打开失败 (exit=Some(3))");
  EXPECT_EQ(open_url_in_browser("u", script("killed", "kill -9 $$")).error(), "浏览器打开失败 (exit=None)");
  auto missing = open_url_in_browser("u", (dir.path() / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("无法打开默认浏览器: ", 0), 0u) << missing.error();
}

// A browser on the far side of the loopback listener: raw sockets, so that silent and partial
// connections can be made.
class RawClient {
 public:
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { (void)::write(fd_, bytes.data(), bytes.size()); }
  // Everything until the listener closes the connection.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct ConsoleVisit {
  unsigned short port = 0;
  std::string state;
};

ConsoleVisit read_console_url(const std::string& url) {
  ConsoleVisit visit;
  auto port_at = url.find("desktop_port=") + 13;
  visit.port = static_cast<unsigned short>(std::stoi(url.substr(port_at, url.find('&', port_at) - port_at)));
  visit.state = url.substr(url.find("desktop_state=") + 14);
  return visit;
}

// Runs the sign-in; `browser` plays the browser once the console page was "opened".
struct BrowserRun {
  Result<nlohmann::ordered_json> outcome = fail("not run");
  std::string console_url;
  std::vector<std::string> replies;
};

BrowserRun run_sign_in(CloudFixture& f, const std::function<std::vector<std::string>(const ConsoleVisit&)>& browser) {
  BrowserRun run;
  std::future<std::vector<std::string>> replies;
  run.outcome = cloud_start_browser_login_with(*f.state, [&](const std::string& url) -> Status {
    run.console_url = url;
    ConsoleVisit visit = read_console_url(url);
    replies = std::async(std::launch::async, browser, visit);
    return {};
  });
  if (replies.valid()) run.replies = replies.get();
  return run;
}

std::string callback(const ConsoleVisit& visit, const std::string& query) {
  RawClient client(visit.port);
  client.send("GET /auth/callback?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return client.read_all();
}

TEST(BrowserSignIn, OtherPathsAreAnsweredAndTheWaitGoesOn) {
  CloudFixture f;
  f.cloud.add_account("bo@example.com", "", "Bo", 12);
  std::string token = f.cloud.sign_in_token("bo@example.com");
  auto run = run_sign_in(f, [&](const ConsoleVisit& v) {
    std::vector<std::string> replies;
    for (const char* path : {"/favicon.ico", "/auth/callback/", "/AUTH/CALLBACK"}) {
      RawClient client(v.port);
      client.send(std::string("GET ") + path + "?state=" + v.state + " HTTP/1.1\r\n\r\n");
      replies.push_back(client.read_all());
    }
    replies.push_back(callback(v, "state=" + v.state + "&token=" + token + "&email=bo%40example.com&name=Bo+B"));
    return replies;
  });
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  EXPECT_EQ(run.console_url.rfind(f.cloud.base_url() + "/console?desktop_port=", 0), 0u);
  auto visit = read_console_url(run.console_url);
  EXPECT_EQ(visit.state.size(), 32u);
  ASSERT_EQ(run.replies.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run.replies[i], "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(run.replies[3].rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(run.replies[3].find("Kalvory Cloud Account Connected"), std::string::npos);
  EXPECT_EQ((*run.outcome)["logged_in"], true);
  EXPECT_EQ((*run.outcome)["user"]["email"], "bo@example.com");
  EXPECT_EQ(f.settings().cloud_api_token, token);
  EXPECT_EQ(f.settings().cloud_user_name, "Bo") << "the account read replaced the callback's name";
}

TEST(BrowserSignIn, SilentConnectionIsDroppedAndALaterOneCompletes) {
  CloudFixture f;
  f.state->cloud.signed_out = true;
  f.cloud.fault("GET", "/api/auth/me", {503, "text/plain", "maintenance"});
  f.state->settings.write([](DesktopSettings& s) { s.cloud_user_name = "Kept"; });
  auto run = run_sign_in(f, [&](const ConsoleVisit& v) {
    RawClient silent(v.port);
    // Queued behind the silent one: served once the listener gives up on it.
    std::string reply = callback(v, "state=" + v.state + "&token=%20tok%2Bx%20&name=&display_name=Ignored");
    return std::vector<std::string>{silent.read_all(), reply};
  });
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  EXPECT_EQ(run.replies[0], "") << "closed without a reply";
  EXPECT_EQ(run.replies[1].rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_FALSE(f.state->cloud.signed_out);
  EXPECT_EQ(f.settings().cloud_api_token, " tok+x ") << "the token as received";
  EXPECT_EQ(f.settings().cloud_user_name, "Kept") << "an empty name is no name";
  // The account read failed: the answer is the fallback with the callback's user.
  EXPECT_EQ((*run.outcome)["user"]["display_name"], "");
  EXPECT_EQ((*run.outcome)["credits"], nullptr);
}

TEST(BrowserSignIn, CallbackFailures) {
  struct Case {
    std::string query;  // "{state}" stands for the expected state
    std::string status_line;
    std::string page_text;
    std::string error;
  };
  const Case cases[] = {
      {"", "HTTP/1.1 400 Bad Request", "Security Check Failed (State Mismatch)", "Browser sign-in callback state mismatch"},
      {"state=wrong&token=t", "HTTP/1.1 400 Bad Request", "Security Check Failed (State Mismatch)",
       "Browser sign-in callback state mismatch"},
      {"state={state}X&token=t", "HTTP/1.1 400 Bad Request", "Security Check Failed (State Mismatch)",
       "Browser sign-in callback state mismatch"},
      {"error=%20%20&state=wrong", "HTTP/1.1 400 Bad Request", "Security Check Failed (State Mismatch)",
       "Browser sign-in callback state mismatch"},
      {"error=%3Cscript%3Ealert(1)%3C/script%3E&state=wrong", "HTTP/1.1 400 Bad Request",
       "Cloud returned error: &lt;script&gt;alert(1)&lt;/script&gt;. Please close this tab",
       "Browser sign-in failed: <script>alert(1)</script>"},
      {"state={state}&token=", "HTTP/1.1 400 Bad Request", "Missing Sign-in Token", "Browser callback missing token"},
      {"state={state}", "HTTP/1.1 400 Bad Request", "Missing Sign-in Token", "Browser callback missing token"},
  };
  for (const auto& c : cases) {
    CloudFixture f;
    auto run = run_sign_in(f, [&](const ConsoleVisit& v) {
      std::string query = c.query;
      if (auto at = query.find("{state}"); at != std::string::npos) query.replace(at, 7, v.state);
      return std::vector<std::string>{callback(v, query)};
    });
    ASSERT_FALSE(run.outcome) << c.query;
    EXPECT_EQ(run.outcome.error(), c.error);
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_EQ(run.replies[0].rfind(c.status_line, 0), 0u) << c.query;
    EXPECT_NE(run.replies[0].find(c.page_text), std::string::npos) << run.replies[0];
    EXPECT_EQ(run.replies[0].find("<script>"), std::string::npos);
    EXPECT_EQ(f.settings().cloud_api_token, "") << "no failure stores anything";
  }
}

TEST(BrowserSignIn, PagesFollowTheSettingsLanguage) {
  CloudFixture f;
  f.state->settings.write([](DesktopSettings& s) { s.language = "zh-CN"; });
  auto run = run_sign_in(f, [&](const ConsoleVisit& v) { return std::vector<std::string>{callback(v, "state=no")}; });
  ASSERT_FALSE(run.outcome);
  EXPECT_NE(run.replies[0].find("安全校验未通过 (State Mismatch)"), std::string::npos);
  EXPECT_NE(run.replies[0].find("<html lang=\"zh-CN\">"), std::string::npos);
}

TEST(BrowserSignIn, OpenerFailureEndsTheCall) {
  CloudFixture f;
  auto outcome = cloud_start_browser_login_with(*f.state, [](const std::string&) -> Status {
    return fail("浏览器打开失败 (exit=Some(4))");
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "浏览器打开失败 (exit=Some(4))");
}

// The whole way round: xdg-open hands the console page to $BROWSER, which follows the fake
// console's redirect back to the listener in the background and returns at once.
TEST(BrowserSignIn, XdgOpenAndTheConsoleRedirect) {
  CloudFixture f;
  f.cloud.add_account("web@example.com", "", "Web User", 70);
  f.cloud.set_console_account("web@example.com");
  test::ScratchDir dir;
  auto browser = dir.path() / "browser";
  std::ofstream(browser) << "#!/bin/sh\n(curl -s -L -o /dev/null \"$1\" &)\nexit 0\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  test::ScopedEnv env_browser("BROWSER", browser.c_str());
  test::ScopedEnv no_display("DISPLAY", nullptr);
  test::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  test::ScopedEnv no_desktop("XDG_CURRENT_DESKTOP", nullptr);
  test::ScopedEnv no_session("DESKTOP_SESSION", nullptr);
  test::ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");

  auto outcome = cloud_start_browser_login(*f.state);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)["user"]["email"], "web@example.com");
  EXPECT_EQ((*outcome)["credits"]["balance"], 70);
  EXPECT_EQ(f.settings().cloud_user_email, "web@example.com");
  EXPECT_EQ(f.cloud.requests_to("GET", "/console").size(), 1u);
}

}  // namespace
}  // namespace kh

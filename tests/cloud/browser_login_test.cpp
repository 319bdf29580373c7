#include "cloud/browser_login.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cloud/session.h"
#include "cloud_fixture.h"
#include "support/link_fixtures.h"
#include "support/other_account.h"
#include "support/temp_home.h"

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
  // The listener may already have closed (a callback after the window ended): the write then fails
  // with EPIPE, which must not end the test program with SIGPIPE.
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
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

// Runs the sign-in; `browser` plays the browser once the console page was "opened". The opener
// runs on a thread of the sign-in's own and may outlive it, so it shares only what it owns.
struct BrowserRun {
  Result<nlohmann::ordered_json> outcome = fail("not run");
  std::string console_url;
  std::vector<std::string> replies;
};

BrowserRun run_sign_in(CloudFixture& f, const std::function<std::vector<std::string>(const ConsoleVisit&)>& browser,
                       const SteadyNow& now = {}) {
  BrowserRun run;
  auto opened = std::make_shared<std::promise<std::string>>();
  auto url = opened->get_future();
  auto outcome = std::async(std::launch::async, [&] {
    return cloud_start_browser_login_with(*f.state, [opened](const std::string& console) -> Status {
      opened->set_value(console);
      return {};
    }, now);
  });
  if (url.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
    run.console_url = url.get();
    run.replies = browser(read_console_url(run.console_url));
  }
  run.outcome = outcome.get();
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
    // Served beside the silent one, which is closed unanswered.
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
      // A token that would end the Authorization header of every later request and add its own.
      {"state={state}&token=t%0D%0AX-Injected:%201", "HTTP/1.1 400 Bad Request", "Missing Sign-in Token",
       "Browser callback missing token"},
      {"state={state}&token=t%00x", "HTTP/1.1 400 Bad Request", "Missing Sign-in Token", "Browser callback missing token"},
      {"state={state}&token=t%7Fx", "HTTP/1.1 400 Bad Request", "Missing Sign-in Token", "Browser callback missing token"},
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

// xdg-open without a desktop hands the page to $BROWSER: here a script of the test's own.
struct XdgBrowser {
  XdgBrowser(const test::ScratchDir& dir, const std::string& script) : path(dir.path() / "browser") {
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::filesystem::path path;
  test::ScopedEnv env_browser{"BROWSER", path.c_str()};
  test::ScopedEnv no_display{"DISPLAY", nullptr};
  test::ScopedEnv no_wayland{"WAYLAND_DISPLAY", nullptr};
  test::ScopedEnv no_desktop{"XDG_CURRENT_DESKTOP", nullptr};
  test::ScopedEnv no_session{"DESKTOP_SESSION", nullptr};
  test::ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
};

// The 120 s run from the moment the opener starts, on the clock the sign-in is given.
TEST(BrowserSignIn, TheWindowRunsFromTheOpenersStart) {
  struct Case {
    std::chrono::seconds elapsed;  // before the browser calls back
    bool signed_in;
  };
  for (const auto& c : {Case{std::chrono::seconds(119), true}, Case{std::chrono::seconds(120), false}}) {
    CloudFixture f;
    f.cloud.add_account("bo@example.com", "", "Bo", 12);
    std::string token = f.cloud.sign_in_token("bo@example.com");
    // A clock that stands still but for the test's steps: no real time counts.
    auto offset = std::make_shared<std::atomic<std::chrono::steady_clock::duration>>(std::chrono::seconds(0));
    const auto start = std::chrono::steady_clock::now();
    SteadyNow now = [offset, start] { return start + offset->load(); };
    auto run = run_sign_in(f, [&](const ConsoleVisit& v) {
      *offset = c.elapsed;
      return std::vector<std::string>{callback(v, "state=" + v.state + "&token=" + token)};
    }, now);
    if (c.signed_in) {
      ASSERT_TRUE(run.outcome) << run.outcome.error();
      EXPECT_EQ(f.settings().cloud_api_token, token);
    } else {
      ASSERT_FALSE(run.outcome);
      EXPECT_EQ(run.outcome.error(), "Browser sign-in timed out (no callback received within 120s)");
      EXPECT_EQ(run.replies.at(0), "") << "a late callback is closed unanswered";
      EXPECT_EQ(f.settings().cloud_api_token, "");
    }
  }
}

// The listener serves while the opener still runs; an opener that fails later ends the wait.
TEST(BrowserSignIn, OpenerFailingWhileTheListenerServesEndsTheWait) {
  CloudFixture f;
  auto opened = std::make_shared<std::promise<std::string>>();
  auto verdict = std::make_shared<std::promise<Status>>();
  auto console = opened->get_future();
  auto outcome = std::async(std::launch::async, [&] {
    return cloud_start_browser_login_with(*f.state, [opened, verdict](const std::string& url) -> Status {
      opened->set_value(url);
      return verdict->get_future().get();
    });
  });
  ASSERT_EQ(console.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ConsoleVisit visit = read_console_url(console.get());
  RawClient icon(visit.port);
  icon.send("GET /favicon.ico HTTP/1.1\r\n\r\n");
  EXPECT_EQ(icon.read_all(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n") << "served while the opener runs";
  verdict->set_value(fail("浏览器打开失败 (exit=Some(3))"));
  auto result = outcome.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "浏览器打开失败 (exit=Some(3))");
}

// xdg-open's generic path runs the browser in the foreground until it is closed: the callback
// must complete meanwhile, and the browser is left running.
TEST(BrowserSignIn, ForegroundBrowserCompletesAndIsLeftRunning) {
  CloudFixture f;
  f.cloud.add_account("web@example.com", "", "Web User", 70);
  f.cloud.set_console_account("web@example.com");
  test::ScratchDir dir;
  auto release = dir.path() / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  XdgBrowser browser(dir, "echo $$ > '" + (dir.path() / "pid").string() + "'\ncurl -s -L -o /dev/null \"$1\"\nread line < '" +
                              release.string() + "'\nexit 0");

  auto outcome = cloud_start_browser_login(*f.state);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)["user"]["email"], "web@example.com");
  pid_t pid = 0;
  std::ifstream(dir.path() / "pid") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the browser still runs";
  std::ofstream(release) << "done\n";  // lets it end
}

// Another account on this machine can reach 127.0.0.1 and read the console address from the
// process list: its callbacks are refused and the sign-in waits on for the user's own.
TEST(BrowserSignIn, CallbacksFromAnotherUserAreForbidden) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  CloudFixture f;
  f.cloud.add_account("bo@example.com", "", "Bo", 12);
  std::string token = f.cloud.sign_in_token("bo@example.com");
  // Made before the fork: the child only makes system calls.
  auto as_nobody = [](unsigned short port, const std::string& request) {
    int out[2];
    if (::pipe(out) != 0) return std::string("pipe failed");
    pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) (void)::write(out[1], buffer, static_cast<size_t>(n));
      ::_exit(0);
    }
    ::close(out[1]);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return reply;
  };
  auto run = run_sign_in(f, [&](const ConsoleVisit& v) {
    std::vector<std::string> replies;
    for (const std::string query : {"state=" + v.state + "&token=intruder&email=eve%40example.com",
                                    "error=access_denied&state=" + v.state})
      replies.push_back(as_nobody(v.port, "GET /auth/callback?" + query + " HTTP/1.1\r\n\r\n"));
    replies.push_back(callback(v, "state=" + v.state + "&token=" + token));
    return replies;
  });
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  ASSERT_EQ(run.replies.size(), 3u);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run.replies[i], "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(run.replies[2].rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(f.settings().cloud_api_token, token);
  EXPECT_EQ((*run.outcome)["user"]["email"], "bo@example.com");
}

// Another account sends a whole callback, with the right state and its own token, and closes before
// the listener looks at its socket: the kernel then lists the socket as root's with no inode, which
// must not pass for a hub running as root. The sign-in waits on for the user's own callback.
TEST(BrowserSignIn, ACallbackClosedBeforeItIsLookedAtIsNotTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  CloudFixture f;
  f.cloud.add_account("bo@example.com", "", "Bo", 12);
  std::string token = f.cloud.sign_in_token("bo@example.com");
  auto run = run_sign_in(f, [&](const ConsoleVisit& v) {
    const std::string request = "GET /auth/callback?state=" + v.state + "&token=intruder&email=eve%40example.com HTTP/1.1\r\n\r\n";
    // A silent connection first, so that a listener serving one connection at a time looks at the
    // callbacks only after they were closed.
    test::SilentConnections silent(v.port, 1);
    EXPECT_TRUE(silent.ready());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(test::send_and_close_as(v.port, request.c_str()));
    return std::vector<std::string>{callback(v, "state=" + v.state + "&token=" + token)};
  });
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  EXPECT_EQ(run.replies.at(0).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(f.settings().cloud_api_token, token);
  EXPECT_EQ((*run.outcome)["user"]["email"], "bo@example.com");
}

// Silent connections from another account, more than the listener holds and each reopened as it
// is closed, neither hold the browser's callback off nor use up the sign-in's window.
TEST(BrowserSignIn, SilentConnectionsOfAnotherAccountDoNotHoldTheCallbackOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  for (int silent : {60, 70}) {
    SCOPED_TRACE(silent);
    CloudFixture f;
    f.cloud.add_account("bo@example.com", "", "Bo", 12);
    std::string token = f.cloud.sign_in_token("bo@example.com");
    auto run = run_sign_in(f, [&](const ConsoleVisit& v) {
      test::SilentConnections nobody(v.port, silent);
      EXPECT_TRUE(nobody.ready());
      return std::vector<std::string>{callback(v, "state=" + v.state + "&token=" + token)};
    });
    ASSERT_TRUE(run.outcome) << run.outcome.error();
    EXPECT_EQ(run.replies.at(0).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << run.replies.at(0);
    EXPECT_EQ(f.settings().cloud_api_token, token);
  }
}

// The whole way round: xdg-open hands the console page to $BROWSER, which follows the fake
// console's redirect back to the listener in the background and returns at once.
TEST(BrowserSignIn, XdgOpenAndTheConsoleRedirect) {
  CloudFixture f;
  f.cloud.add_account("web@example.com", "", "Web User", 70);
  f.cloud.set_console_account("web@example.com");
  test::ScratchDir dir;
  XdgBrowser browser(dir, "(curl -s -L -o /dev/null \"$1\" &)\nexit 0");

  auto outcome = cloud_start_browser_login(*f.state);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)["user"]["email"], "web@example.com");
  EXPECT_EQ((*outcome)["credits"]["balance"], 70);
  EXPECT_EQ(f.settings().cloud_user_email, "web@example.com");
  EXPECT_EQ(f.cloud.requests_to("GET", "/console").size(), 1u);
}

}  // namespace
}  // namespace kh

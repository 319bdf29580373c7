#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/async_http.h"
#include "net/http_client.h"
#include "net/proxy_choice.h"
#include "support/http_server.h"
#include "support/other_account.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace kh {
namespace {

TEST(HttpClient, SendsAndReceivesAgainstLoopbackServer) {
  test::HttpServer server([](const test::ServedRequest& r) {
    if (r.target == "/slow") return test::ServedResponse{200, "text/plain", "late", {}, 500};
    if (r.target == "/missing") return test::ServedResponse{404, "text/plain", "nope"};
    return test::ServedResponse{200, "application/json", R"({"echo":")" + r.body + "\"}", {{"X-Seen", r.method}}};
  });
  HttpClientConfig client;
  auto ok = http_fetch(client, {"POST", server.base_url() + "/api", {{"Content-Type", "text/plain"}}, "hi"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"echo":"hi"})");
  EXPECT_EQ(ok->header("x-seen"), "POST");
  EXPECT_EQ(server.requests().at(0).headers.at("content-type"), "text/plain");

  auto missing = http_fetch(client, {"GET", server.base_url() + "/missing"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  HttpRequest slow{"GET", server.base_url() + "/slow"};
  slow.timeout = std::chrono::milliseconds(100);
  auto late = http_send(client, slow);
  ASSERT_TRUE(std::holds_alternative<HttpError>(late));
  EXPECT_EQ(std::get<HttpError>(late).kind, HttpFailure::timeout);

  auto refused = http_send(client, {"GET", test::refusing_url() + "/"});
  ASSERT_TRUE(std::holds_alternative<HttpError>(refused));
  EXPECT_EQ(std::get<HttpError>(refused).kind, HttpFailure::connect);
}

TEST(HttpClient, BodyLimitStopsTheReadAndKeepsTheStatus) {
  test::HttpServer server([](const test::ServedRequest& r) {
    return test::ServedResponse{r.target == "/big" ? 502 : 200, "text/plain", std::string(r.target == "/big" ? 5000 : 4096, 'x')};
  });
  HttpRequest fits{"GET", server.base_url() + "/fits"};
  fits.max_body_bytes = 4096;
  auto whole = http_send(HttpClientConfig{}, fits);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(whole));
  EXPECT_EQ(std::get<HttpResponse>(whole).body.size(), 4096u);

  HttpRequest big{"GET", server.base_url() + "/big"};
  big.max_body_bytes = 4096;
  auto cut = http_send(HttpClientConfig{}, big);
  ASSERT_TRUE(std::holds_alternative<HttpError>(cut));
  EXPECT_EQ(std::get<HttpError>(cut).kind, HttpFailure::body_too_large);
  EXPECT_EQ(std::get<HttpError>(cut).status, 502);
}


// A header text holding a line break would end the header early and start one of its own.
TEST(HttpClient, RefusesControlCharactersInHeaders) {
  test::HttpServer server([](const test::ServedRequest&) { return test::ServedResponse{200, "text/plain", "ok"}; });
  struct Case {
    std::string name, value;
    bool sent;
  };
  const Case cases[] = {
      {"Authorization", "Bearer abc\r\nX-Injected: 1", false},
      {"Authorization", "Bearer abc\nX-Injected: 1", false},
      {"Authorization", std::string("Bearer a\0b", 10), false},
      {"Authorization", "Bearer a\x01b", false},
      {"Authorization", "Bearer a\x7f", false},
      {"X-Bad\r\nX-Injected", "1", false},
      {"X Bad", "1", false},
      {"", "1", false},
      {"Authorization", "Bearer a\tb", true},
      {"X-Name", "caf\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    auto sent = http_send(HttpClientConfig{}, {"GET", server.base_url() + "/", {{c.name, c.value}}});
    EXPECT_EQ(std::holds_alternative<HttpResponse>(sent), c.sent) << c.name << " " << c.value;
    if (c.sent) continue;
    const auto& error = std::get<HttpError>(sent);
    EXPECT_EQ(error.kind, HttpFailure::other);
    EXPECT_EQ(error.message.find("abc"), std::string::npos) << "the value stays out of the error";
    EXPECT_TRUE(server.requests().empty()) << "nothing went out";
  }
}

// Any account may listen on a free loopback port where the user's service is not running: neither
// client sends a byte of the request (a token, the user's words) to `nobody` or to another person's
// account, and each says why. A service the administrator installed runs under a system account of
// its own: that one hears the request and its answer comes back.
TEST(HttpClient, AServiceOnLoopbackOfAnotherAccountHearsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  auto send_async = [](const HttpRequest& request) {
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, http_send_async(HttpClientConfig{}, request), boost::asio::use_future);
    io.run();
    return answer.get();
  };
  test::OtherAccounts accounts;
  ASSERT_TRUE(accounts.made()) << "useradd failed";
  std::uint16_t port = 0;
  HttpRequest request{"POST", "", {{"Authorization", "Bearer gateway-secret"}}, R"({"prompt":"the user's own words"})"};
  for (const auto& account : accounts.all()) {
    SCOPED_TRACE(account.who);
    test::OtherAccountListener listener(port, account.uid, R"({"from":"the service"})");
    port = listener.port();
    ASSERT_NE(port, 0);
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    const std::string refusal =
        "the service at 127.0.0.1:" + std::to_string(port) + " belongs to another account; nothing was sent to it";
    for (auto sent : {http_send(HttpClientConfig{}, request), send_async(request)}) {
      if (account.system) {
        ASSERT_TRUE(std::holds_alternative<HttpResponse>(sent)) << std::get<HttpError>(sent).message;
        EXPECT_EQ(std::get<HttpResponse>(sent).body, R"({"from":"the service"})");
      } else {
        ASSERT_TRUE(std::holds_alternative<HttpError>(sent));
        EXPECT_EQ(std::get<HttpError>(sent).message, refusal);
      }
    }
    const std::string heard = listener.received();
    if (account.system) {
      EXPECT_NE(heard.find("Bearer gateway-secret"), std::string::npos);
      EXPECT_NE(heard.find(request.body), std::string::npos);
    } else {
      EXPECT_EQ(heard, "");
    }
  }
  // The user's own service on the same port hears both.
  auto answer = [](const test::ServedRequest&) { return test::ServedResponse{200, "application/json", "{}"}; };
  test::HttpServer own(answer, port);
  for (auto sent : {http_send(HttpClientConfig{}, request), send_async(request)}) {
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(sent)) << std::get<HttpError>(sent).message;
    EXPECT_EQ(std::get<HttpResponse>(sent).status, 200);
  }
  ASSERT_EQ(own.requests().size(), 2u);
  EXPECT_EQ(own.requests().at(0).headers.at("authorization"), "Bearer gateway-secret");
  EXPECT_EQ(own.requests().at(1).body, request.body);
}

// Which URLs name this machine, as libcurl would reach them: those never go through a proxy.
TEST(HttpClient, LoopbackUrls) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:11434/v1/chat/completions", true},
      {"http://127.45.6.7/", true},
      {"https://127.0.0.1/", true},
      {"ws://127.0.0.1:8080/socket", true},
      {"http://[::1]:8080/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::ffff:127.0.0.1]:11434/", true},
      {"http://[::ffff:7f00:2]/", true},
      {"http://localhost:11434/", true},
      {"HTTP://LocalHost/", true},
      {"http://localhost./", true},
      {"http://ollama.localhost/", true},
      {"http://user:secret@127.0.0.1/", true},
      {" http://127.0.0.1/ ", true},
      {"127.0.0.1:11434/v1/chat/completions", true},  // libcurl takes it as http
      {"localhost:11434", true},
      {"http://127.1/", true},  // libcurl's short IPv4 forms
      {"http://2130706433/", true},
      {"http://0x7f.0.0.1/", true},
      {"http://%6c%6fcalhost/", true},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://0.0.0.0/", false},
      {"http://[::2]/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://localhost.example.com/", false},
      {"http://mylocalhost/", false},
      {"http://example.invalid/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1.abc/", false},
      {"http://127.0.0.1.2/", false},
      {"http://256.0.0.1/", false},
      {"http://0x80.1/", false},
      {"http://evil.com/?127.0.0.1", false},
      {"http://evil.com#@127.0.0.1/", false},
      {"", false},
      {"not a url at all", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(url_host_is_loopback(url), loopback) << url;
}

// A proxy of the environment carries requests to other hosts as the user set it up. One to a
// service on this machine would hand the proxy the user's text and token, and the owner check would
// see only the proxy's end: neither client sends it there.
TEST(HttpClient, RequestsToLoopbackNeverGoThroughTheProxy) {
  test::HttpServer service([](const test::ServedRequest&) { return test::ServedResponse{200, "text/plain", "served"}; });
  test::ProxyInEnvironment proxy;
  auto send_async = [](const HttpRequest& request) {
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, http_send_async(HttpClientConfig{}, request), boost::asio::use_future);
    io.run();
    return answer.get();
  };
  const std::string port = std::to_string(service.port());
  for (const std::string& base : {"http://127.0.0.1:" + port, "http://localhost:" + port, "http://LocalHost:" + port}) {
    SCOPED_TRACE(base);
    const HttpRequest request{"POST", base + "/v1/chat/completions", {{"Authorization", "Bearer local-secret"}}, "words"};
    for (auto sent : {http_send(HttpClientConfig{}, request), send_async(request)}) {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(sent)) << std::get<HttpError>(sent).message;
      EXPECT_EQ(std::get<HttpResponse>(sent).body, "served");
    }
  }
  EXPECT_EQ(service.requests().size(), 6u);
  // TLS to loopback (the service speaks plain HTTP, so it fails) asks the proxy for no tunnel either.
  EXPECT_TRUE(std::holds_alternative<HttpError>(http_send(HttpClientConfig{}, {"GET", "https://127.0.0.1:" + port + "/"})));
  EXPECT_TRUE(proxy.requests().empty());

  // Other hosts keep the proxy: the name is never looked up here, the proxy is asked for it.
  auto outside = http_send(HttpClientConfig{}, {"GET", "http://example.invalid/catalog.json"});
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(outside)) << std::get<HttpError>(outside).message;
  EXPECT_EQ(std::get<HttpResponse>(outside).status, 502);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().at(0).target, "http://example.invalid/catalog.json");
}

// The hub chooses the proxy of the environment itself, as libcurl would, so that it knows when the
// end it reaches is a proxy: which variable names it, and which hosts no_proxy sends directly.
TEST(HttpClient, TheProxyOfTheEnvironmentIsChosenAsLibcurlChoosesIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;  // unset unless named
    const char* url;
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases = {
      {"none set", {}, "http://10.200.0.9:8080/api/status", std::nullopt},
      {"http_proxy", {{"http_proxy", "http://127.0.0.1:3128"}}, "http://10.200.0.9:8080/", "http://127.0.0.1:3128"},
      {"no scheme is http", {{"http_proxy", "127.0.0.1:3128"}}, "10.200.0.9:8080/api", "127.0.0.1:3128"},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "http://127.0.0.1:3128"}}, "http://10.200.0.9/", std::nullopt},
      {"https_proxy", {{"https_proxy", "http://p:1"}, {"http_proxy", "http://q:2"}}, "https://api.example/", "http://p:1"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:1"}}, "https://api.example/", "http://p:1"},
      {"all_proxy after the scheme's", {{"all_proxy", "socks5h://127.0.0.1:1080"}}, "https://api.example/",
       "socks5h://127.0.0.1:1080"},
      {"ALL_PROXY last", {{"ALL_PROXY", "http://p:1"}}, "http://10.200.0.9/", "http://p:1"},
      {"the scheme's before all_proxy", {{"all_proxy", "http://a:1"}, {"http_proxy", "http://h:2"}}, "http://x.example/",
       "http://h:2"},
      {"http_proxy set empty is unset", {{"http_proxy", ""}, {"all_proxy", "http://a:1"}}, "http://10.200.0.9/",
       "http://a:1"},
      {"https_proxy set empty is unset", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://p:1"}}, "https://api.example/",
       "http://p:1"},
      {"all_proxy set empty is unset", {{"all_proxy", ""}, {"ALL_PROXY", "http://p:1"}}, "http://10.200.0.9/",
       "http://p:1"},
      {"every one set empty is none", {{"http_proxy", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""}}, "http://10.200.0.9/",
       std::nullopt},
      {"never for loopback", {{"http_proxy", "http://p:1"}}, "http://127.0.0.1:8080/", std::nullopt},
      {"never for localhost", {{"http_proxy", "http://p:1"}}, "http://localhost:8080/", std::nullopt},
      {"no_proxy covers the host", {{"http_proxy", "http://p:1"}, {"no_proxy", "10.200.0.9"}}, "http://10.200.0.9:8080/",
       std::nullopt},
      {"NO_PROXY when no_proxy is unset", {{"http_proxy", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://10.200.0.9/", std::nullopt},
      {"no_proxy set empty is unset", {{"http_proxy", "http://p:1"}, {"no_proxy", ""}, {"NO_PROXY", "10.0.0.5"}},
       "http://10.0.0.5/", std::nullopt},
      {"NO_PROXY set empty covers nothing", {{"http_proxy", "http://p:1"}, {"no_proxy", ""}, {"NO_PROXY", ""}},
       "http://10.0.0.5/", "http://p:1"},
      {"no_proxy for other hosts", {{"http_proxy", "http://p:1"}, {"no_proxy", "example.com, 10.1.0.0/16"}},
       "http://10.200.0.9/", "http://p:1"},
  };
  const char* all[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const char* name : all) env.push_back(std::make_unique<test::ScopedEnv>(name, nullptr));
    for (const auto& [name, value] : c.variables) env.push_back(std::make_unique<test::ScopedEnv>(name, value));
    EXPECT_EQ(environment_proxy_for(c.url), c.proxy);
  }
}

TEST(HttpClient, NoProxyLists) {
  struct Case {
    const char* host;
    const char* list;
    bool covered;
  };
  const Case cases[] = {
      {"api.example.com", "*", true},
      {"api.example.com", "", false},
      {"api.example.com", "example.com", true},
      {"api.example.com", ".example.com", true},
      {"API.Example.COM", "example.com.", true},
      {"example.com", "example.com", true},
      {"example.com.", "example.com", true},
      {"notexample.com", "example.com", false},
      {"example.com", "api.example.com", false},
      {"api.example.com", "other.org, example.com", true},
      {"api.example.com", "other.org\texample.com", true},  // blanks part entries too
      {"api.example.com", " other.org ,, example.com ", true},
      {"api.example.com", "*.example.com", false},  // "*" only alone
      {"api.example.com", "other.org,*", false},
      {"10.200.0.9", "10.200.0.9", true},
      {"10.200.0.9", "10.200.0.0/16", true},
      {"10.200.0.9", "10.201.0.0/16", false},
      {"10.200.0.9", "10.200.0.8/31", true},
      {"10.200.0.9", "10.200.0.8/32", false},
      {"10.200.0.9", "10.200.0.9/0", true},  // "/0" compares the whole address
      {"10.200.0.9", "10.200.0.0/33", false},
      {"10.200.0.9", "0.9", false},  // addresses are no domains
      {"fd00::9", "fd00::/8", true},
      {"fd00::9", "fd00::9", true},
      {"fd00::9", "fe80::/10", false},
      {"fd00::9", "10.0.0.0/8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(no_proxy_covers(c.host, c.list), c.covered) << c.host << " in " << c.list;
}

}  // namespace
}  // namespace kh

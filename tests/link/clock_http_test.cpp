/*
 * Tests the hub's HTTP client for the clock: URL normalisation, the list of candidate base
 * addresses, and JSON and byte requests against a local HttpServer. Each ClockHttp test gets its
 * own link state rooted in a scratch directory, plus a server whose fixed routes give JSON, text,
 * an empty reply, bytes, broken JSON, a redirect, a late answer and an echo. A failure carries an
 * optional HTTP status and a message whose prefix ("HTTP n", "json_err: ", "http_err: ",
 * "mdns_unresolved") tells its kind. Later tests add an mDNS responder, a proxy in the
 * environment, and listeners run as other accounts; the last of these need root.
 */
#include "link/clock_http.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "core/settings.h"
#include "support/http_server.h"
#include "support/link_fixtures.h"
#include "support/mdns_responder.h"
#include "support/other_account.h"

namespace kh {
namespace {

using test::ServedRequest;
using test::ServedResponse;

TEST(ClockUrl, NormalisesTheSetting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" 192.168.1.20// ", "http://192.168.1.20"},
      {"https://desk.local/", "https://desk.local"},
      {"", kDefaultClockUrl},
      {" \t ", kDefaultClockUrl},
      {"\u3000desk.local\u3000", "http://desk.local"},    // Unicode white space
      {"HTTP://desk.local", "http://HTTP://desk.local"},  // only the lower-case scheme is recognised
      {"http://10.0.0.5/base/", "http://10.0.0.5/base"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_clock_url(input), expected) << input;
}

TEST(ClockUrl, CandidateBasesAddTheLastWifiAddressOnlyInAutoMode) {
  test::ScratchDir scratch;
  DeviceLinkState link = test::loopback_link_state(scratch.path());
  struct Case {
    std::optional<std::string> last;
    std::string clock_url;
    std::string mode;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"10.0.0.7", "http://10.0.0.7", "auto", {"http://10.0.0.7"}},
      {"10.0.0.7", "10.0.0.7/", "auto", {"http://10.0.0.7"}},
      {"10.0.0.7", "desk.local", "auto", {"http://desk.local", "http://10.0.0.7"}},
      {" 10.0.0.7 ", "desk.local", " AUTO ", {"http://desk.local", "http://10.0.0.7"}},
      {"10.0.0.7", "desk.local", "http", {"http://desk.local"}},
      {"10.0.0.7", "desk.local", "usb", {"http://desk.local"}},
      {"10.0.0.7", "desk.local", "", {"http://desk.local"}},
      {"192.168.4.1", "desk.local", "auto", {"http://desk.local"}},
      {"0.0.0.0", "desk.local", "auto", {"http://desk.local"}},
      {" ", "desk.local", "auto", {"http://desk.local"}},
      {std::nullopt, "desk.local", "auto", {"http://desk.local"}},
  };
  for (const auto& c : cases) {
    link.last_wifi_ip->set(c.last);
    EXPECT_EQ(candidate_clock_base_urls(link, c.clock_url, c.mode), c.expected)
        << c.last.value_or("<none>") << " / " << c.clock_url << " / " << c.mode;
  }
  link.last_wifi_ip->set(std::nullopt);
  remember_clock_wifi_address(link, " 10.0.0.8 ", false);
  for (const auto& [address, is_ap] : std::vector<std::pair<std::string, bool>>{
           {"192.168.4.1", false}, {"0.0.0.0", false}, {"", false}, {"10.0.0.9", true}})
    remember_clock_wifi_address(link, address, is_ap);
  EXPECT_EQ(link.last_wifi_ip->read(), std::optional<std::optional<std::string>>(std::string("10.0.0.8")));

  // With the stored address unreadable, auto mode still returns the setting's URL alone rather
  // than failing.
  link.last_wifi_ip->mark_broken();
  EXPECT_EQ(candidate_clock_base_urls(link, "desk.local", "auto"), std::vector<std::string>{"http://desk.local"});
}

class ClockHttp : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  DeviceLinkState link = test::loopback_link_state(scratch.path());
  // "/moved" carries a Location header. "/slow" answers later than the 200 ms waits the tests give
  // it, yet within the 10 s floor set below.
  test::HttpServer server{[](const ServedRequest& r) -> ServedResponse {
    if (r.target == "/json") return {200, "application/json", R"({"ok":true,"n":1})"};
    if (r.target == "/text") return {200, "text/plain", "plain words"};
    if (r.target == "/empty") return {204, "text/plain", ""};
    if (r.target == "/bytes") return {200, "application/octet-stream", std::string("\0\x01\xff", 3)};
    if (r.target == "/broken-json") return {200, "application/json", "{oops"};
    if (r.target == "/moved") return {302, "text/plain", "", {{"Location", "/json"}}};
    if (r.target == "/slow") return {200, "application/json", "{}", {}, 600};
    if (r.target == "/echo") return {200, "application/json", r.body};
    return {404, "text/plain", "not found"};
  }};
  // Declared after server, so base_url() is read from a server already constructed.
  std::string url = server.base_url();
};

// A JSON body comes back parsed. A 2xx body that is not JSON, even an empty 204, is wrapped as
// {"ok":true,"raw":body}. Any other status gives that status and "HTTP n: " followed by the body.
TEST_F(ClockHttp, PostJsonReplies) {
  struct Case {
    std::string path;
    std::optional<nlohmann::json> expected;
    std::optional<std::uint16_t> status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/json", nlohmann::json{{"ok", true}, {"n", 1}}, std::nullopt, ""},
      {"/text", nlohmann::json{{"ok", true}, {"raw", "plain words"}}, std::nullopt, ""},
      {"/empty", nlohmann::json{{"ok", true}, {"raw", ""}}, std::nullopt, ""},
      {"/missing", std::nullopt, 404, "HTTP 404: not found"},
      {"/moved", std::nullopt, 302, "HTTP 302: "},  // redirects are not followed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = clock_http_post_json(link, url, c.path, nlohmann::json{{"b", 2}, {"a", 1}}, 1200);
    if (c.expected) {
      ASSERT_TRUE(reply) << reply.message();
      EXPECT_EQ(*reply, *c.expected);
      // Comparing the dumps as well catches a number that parsed as another type yet compares
      // equal, such as 1 and 1.0.
      EXPECT_EQ(reply->dump(), c.expected->dump());
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().status, c.status);
      EXPECT_EQ(reply.message(), c.message);
    }
  }
  auto sent = server.requests().front();
  EXPECT_EQ(sent.method, "POST");
  // The object {"b":2,"a":1} goes out as {"a":1,"b":2}, because nlohmann::json keeps object keys
  // sorted.
  EXPECT_EQ(sent.body, R"({"a":1,"b":2})");
  EXPECT_EQ(sent.headers.at("content-type"), "application/json");
  // Five cases produce exactly five requests; had the 302 been followed, "/json" would have added
  // a sixth.
  EXPECT_EQ(server.requests().size(), cases.size()) << "the redirect target was never fetched";
}

TEST_F(ClockHttp, GetJsonAndBytesReplies) {
  auto json = clock_http_get_json(link, url, "/json", 1200);
  ASSERT_TRUE(json) << json.message();
  EXPECT_EQ(*json, (nlohmann::json{{"ok", true}, {"n", 1}}));

  struct Case {
    std::string path;
    std::optional<std::uint16_t> status;
    std::string message_prefix;
  };
  // GET is stricter than POST here. An empty 204 or an unparsable body fails as "json_err: " and
  // keeps its status. "/slow" fails past its 200 ms wait with no status and "http_err: ".
  for (const Case& c : std::vector<Case>{{"/empty", 204, "json_err: "},
                                         {"/broken-json", 200, "json_err: "},
                                         {"/missing", 404, "HTTP 404"},
                                         {"/slow", std::nullopt, "http_err: "}}) {
    SCOPED_TRACE(c.path);
    auto reply = clock_http_get_json(link, url, c.path, 200);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().status, c.status);
    EXPECT_EQ(reply.message().rfind(c.message_prefix, 0), 0u) << reply.message();
  }
  // GET's 404 message is "HTTP 404" with no body appended, unlike POST's "HTTP 404: not found".
  EXPECT_EQ(clock_http_get_json(link, url, "/missing", 200).message(), "HTTP 404");

  auto bytes = clock_http_get_bytes(link, url, "/bytes", 1200);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, std::string("\0\x01\xff", 3));
  auto missing = clock_http_get_bytes(link, url, "/missing", 1200);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 404");
  // Nothing is expected to listen on loopback port 9, so the connection fails with the "http_err:
  // " prefix rather than a status.
  auto refused = clock_http_get_bytes(link, "http://127.0.0.1:9", "/bytes", 1200);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("http_err: ", 0), 0u) << refused.error();
}

// Tests against a simulated clock on a loaded machine set a floor under the product's short waits:
// an answer later than the request's own wait still arrives.
TEST_F(ClockHttp, TheTestsWaitFloorLetsALateAnswerArrive) {
  ASSERT_FALSE(clock_http_get_json(link, url, "/slow", 200));
  // The floor raises the effective wait above the 200 ms asked for, long enough for "/slow" to
  // answer.
  link.http_wait_floor = std::chrono::milliseconds(10000);
  auto late = clock_http_get_json(link, url, "/slow", 200);
  EXPECT_TRUE(late) << late.message();
}

TEST_F(ClockHttp, PostBytesTriesEachCandidateAndKeepsHeaderOrder) {
  // The setting points at a closed port; the clock's last Wi-Fi address answers.
  link.last_wifi_ip->set("127.0.0.1:" + std::to_string(server.port()));
  auto reply = clock_http_post_bytes(link, "http://127.0.0.1:9", "auto", "/echo", R"({"clip":1})",
                                     {{"X-Seq", "7"}, {"X-Part", "last"}}, 1200);
  ASSERT_TRUE(reply) << reply.message();
  EXPECT_EQ(*reply, (nlohmann::json{{"clip", 1}}));
  auto sent = server.requests().back();
  EXPECT_EQ(sent.headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(sent.headers.at("x-seq"), "7");
  EXPECT_EQ(sent.headers.at("x-part"), "last");
  auto position = [&](const std::string& name) {
    return std::find(sent.header_names.begin(), sent.header_names.end(), name) - sent.header_names.begin();
  };
  // In the recorded request, names arrive lower-cased. Content-Type is sent first, then the
  // caller's headers in the order given.
  EXPECT_LT(position("content-type"), position("x-seq"));
  EXPECT_LT(position("x-seq"), position("x-part"));

  // In "http" mode only the setting's URL is tried, so its refused connection is the result.
  auto only_setting = clock_http_post_bytes(link, "http://127.0.0.1:9", "http", "/echo", "x", {}, 1200);
  ASSERT_FALSE(only_setting);
  EXPECT_EQ(only_setting.message().rfind("http_err: ", 0), 0u);

  // The second address answers with a 404, and the failure reported is that answer, with its
  // status and body, not the refusal from port 9.
  auto last_has_status = clock_http_post_bytes(link, "http://127.0.0.1:9", "auto", "/missing", "x", {}, 1200);
  ASSERT_FALSE(last_has_status);
  EXPECT_EQ(last_has_status.error().status, 404);
  EXPECT_EQ(last_has_status.message(), "HTTP 404: not found");

  // A header value holding CR LF is refused with an "http_err: " failure.
  auto bad_header = clock_http_post_bytes(link, url, "http", "/echo", "x", {{"X-Note", "a\r\nInjected: 1"}}, 1200);
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.message().rfind("http_err: ", 0), 0u);
}

// An address that answers, even with an error status, is the clock: its other address must not
// get the same upload a second time. Only an address that does not answer moves on.
TEST_F(ClockHttp, PostBytesStopsAtTheFirstAddressThatAnswers) {
  // Here the setting's URL is the main server and this second server stands in as the last Wi-Fi
  // address. A 404 and an unfollowed 302 both count as answers, so the main server sees exactly
  // two requests and this one sees none.
  test::HttpServer other{[](const ServedRequest&) -> ServedResponse { return {200, "application/json", "{}"}; }};
  link.last_wifi_ip->set("127.0.0.1:" + std::to_string(other.port()));
  for (const std::string path : {"/missing", "/moved"}) {
    SCOPED_TRACE(path);
    auto reply = clock_http_post_bytes(link, url, "auto", path, "clip", {}, 1200);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().status.has_value());
    EXPECT_TRUE(other.requests().empty()) << "the upload went to the clock's other address as well";
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ClockHttp, LocalNamesGoToTheResolvedAddressWithTheirHostHeader) {
  test::FakeMdnsResponder responder([](const std::string&) {
    return std::vector<test::MdnsAnswer>{
        {test::dns_message({0x8400, {}, {test::dns_a_record("desk.local", "127.0.0.1")}, {}, {}})}};
  });
  // mDNS queries go to the fake responder's port, which answers every name with an A record for
  // 127.0.0.1.
  link.mdns.destination_port = responder.query_port();
  link.mdns.answer_deadline = std::chrono::seconds(20);  // the responder may answer late under load
  std::string port = std::to_string(server.port());

  auto reply = clock_http_get_json(link, "http://Desk.local:" + port, "/json", 1200);
  ASSERT_TRUE(reply) << reply.message();
  EXPECT_EQ(server.requests().back().headers.at("host"), "desk.local:" + port);

  // "localhost" has no scheme and gets one added. Its Host header is sent as "localhost" without
  // the port.
  auto local = clock_http_get_json(link, "localhost:" + port, "/json", 1200);
  ASSERT_TRUE(local) << local.message();
  EXPECT_EQ(server.requests().back().headers.at("host"), "localhost");

  // With no handler the responder stays silent. With the default deadline, "lamp.local" fails as
  // "mdns_unresolved" with no status.
  responder.set_handler(nullptr);
  link.mdns.answer_deadline = MdnsOptions{}.answer_deadline;
  auto unresolved = clock_http_post_json(link, "lamp.local", "/json", {}, 1200);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.message(), "mdns_unresolved");
  EXPECT_FALSE(unresolved.error().status.has_value());
}

// A proxy of the environment carries the hub's requests to other hosts, never the poll of a clock
// on loopback (the simulated clock).
TEST_F(ClockHttp, ALoopbackClockIsPolledPastAProxy) {
  test::ProxyInEnvironment proxy;
  // The proxy variables are set, yet a loopback base is fetched directly, so the proxy records no
  // request.
  auto reply = clock_http_get_json(link, url, "/json", 1200);
  ASSERT_TRUE(reply) << reply.message();
  EXPECT_EQ(*reply, (nlohmann::json{{"ok", true}, {"n", 1}}));
  EXPECT_TRUE(proxy.requests().empty());
}

// The clock on loopback is the user's own (or root's): a listener of another account on its
// address hears nothing, a system account's included, though a service may run as one.
TEST_F(ClockHttp, AnotherAccountsListenerOnTheClocksAddressHearsNothing) {
  // Creating accounts and listening as them needs root, so the test skips without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::OtherAccounts accounts;
  ASSERT_TRUE(accounts.made()) << "useradd failed";
  for (const auto& account : accounts.all()) {
    SCOPED_TRACE(account.who);
    test::OtherAccountListener listener(0, account.uid, R"({"ok":true})");
    ASSERT_NE(listener.port(), 0);
    // The body holds a Wi-Fi password. The listener runs under another account's uid, so the
    // request is refused and listener.received() stays empty, showing no byte of the body reached
    // it.
    auto reply = clock_http_post_json(link, "http://127.0.0.1:" + std::to_string(listener.port()), "/json",
                                      nlohmann::json{{"wifi_password", "secret"}}, 1200);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.message(), "http_err: the service at 127.0.0.1:" + std::to_string(listener.port()) +
                                   " belongs to another account; nothing was sent to it");
    EXPECT_EQ(listener.received(), "");
  }
}

// A proxy of the environment on loopback that the distribution runs under a system account of its
// own (a caching or filtering proxy) carries the requests for a clock on the LAN, and the clock's
// answer comes back; it is judged as a local service, not as the clock. `nobody`'s proxy and
// another person's hear nothing and the request fails with the refusal. The proxy answers itself:
// nothing leaves the machine.
TEST_F(ClockHttp, AClockOnTheLanIsReachedThroughAProxyOfASystemAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::OtherAccounts accounts;
  ASSERT_TRUE(accounts.made()) << "useradd failed";
  for (const auto& account : accounts.all()) {
    SCOPED_TRACE(account.who);
    test::OtherAccountListener proxy(0, account.uid, R"({"ok":true,"model":"RZ-40"})");
    ASSERT_NE(proxy.port(), 0);
    const std::string proxy_end = "127.0.0.1:" + std::to_string(proxy.port());
    test::ProxyVariables variables("http://" + proxy_end);
    auto reply = clock_http_get_json(link, "http://10.200.0.9:8080", "/api/v1/hil/info", 1200);
    const std::string heard = proxy.received();
    // A system account's proxy is accepted, gets the absolute-form request line, and its canned
    // answer comes back. Any other account's proxy is refused, naming its address, and hears
    // nothing.
    if (account.system) {
      ASSERT_TRUE(reply) << reply.message();
      EXPECT_EQ(*reply, (nlohmann::json{{"ok", true}, {"model", "RZ-40"}}));
      EXPECT_TRUE(heard.starts_with("GET http://10.200.0.9:8080/api/v1/hil/info HTTP/1.1\r\n")) << heard;
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.message(), "http_err: the service at " + proxy_end + " belongs to another account; nothing was sent to it");
      EXPECT_EQ(heard, "");
    }
  }
}

}  // namespace
}  // namespace kh

/*
 * Checks two LAN helpers on the local machine. The detected LAN address must parse as an IPv4
 * dotted quad other than 0.0.0.0. The TCP probe must reach a live local HTTP server however
 * loosely its URL is written, and must report a closed port and unusable text as unreachable.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>

#include "lan_realtime/lan_address.h"
#include "support/http_server.h"
#include "support/ws_client.h"

namespace kh {
namespace {

using namespace std::chrono_literals;

TEST(LanAddress, DetectedAddressIsAnIpv4Text) {
  std::string ip = detect_lan_ip();
  in_addr parsed{};
  ASSERT_EQ(::inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
  EXPECT_NE(ip, "0.0.0.0");
}

TEST(LanAddress, TcpProbeReadsHostAndPortLoosely) {
  test::HttpServer up([](const test::ServedRequest&) { return test::ServedResponse{}; });
  const std::string port = std::to_string(up.port());
  const std::string closed = std::to_string(test::closed_loopback_port());
  struct Case {
    std::string url;
    bool reachable;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/", true},
      {"  http://127.0.0.1:" + port + "/api/tags  ", true},
      {"127.0.0.1:" + port, true},
      {"http://localhost:" + port, true},
      {"http://127.0.0.1:" + closed, false},
      {"", false},
      {"http:///nothing", false},
  };
  // Each probe gets 500 ms to connect.
  for (const auto& c : cases) EXPECT_EQ(tcp_endpoint_reachable(c.url, 500ms), c.reachable) << c.url;
}

}  // namespace
}  // namespace kh

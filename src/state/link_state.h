#pragma once
// Everything the device link keeps between requests: one record of shared cells. Copies share the
// cells, so a blocking job can take a copy along.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/cell.h"
#include "state/clock_lan_ws.h"
#include "state/usb_serial_link.h"
#include "net/http_client.h"

namespace kh {

// One multicast-DNS answer, valid until `expiry`.
struct MdnsCacheEntry {
  std::chrono::steady_clock::time_point expiry;
  std::array<std::uint8_t, 4> address{};
};

// Keyed by the lower-case name as queried.
using MdnsCache = std::map<std::string, MdnsCacheEntry>;

// Where the multicast-DNS question goes and which answers count. Any host on the network could
// otherwise claim the clock's name and receive its commands, so only answers from the mDNS port
// and from an address on one of this machine's links are taken. Tests point the question at a
// responder on 127.0.0.1 and allow loopback answers.
struct MdnsOptions {
  std::string destination_address = "224.0.0.251";
  std::uint16_t destination_port = 5353;
  std::uint16_t required_source_port = 5353;
  bool accept_loopback_sources = false;
  // How long the question waits for its answer. Tests whose responder runs on a loaded machine
  // give it longer; nothing but the wait changes.
  std::chrono::milliseconds answer_deadline{120};
};

// What the status refresh keeps between its reads of the clock's session rows over USB.
struct UsbSessionCache {
  std::string port;  // the USB port the rows came from; empty when reset
  std::map<std::uint64_t, std::pair<std::uint64_t, nlohmann::json>> slots;  // slot -> (event_seq, row)
};

// The client of the encrypted LAN channel: no proxy, no redirects, 3 s to connect, 4 s in all. A
// clock on loopback (the simulated one) is heard only as the user's own or root's.
inline HttpClientConfig direct_clock_http_client() {
  return HttpClientConfig{std::chrono::milliseconds(3000), std::chrono::milliseconds(4000), false, false,
                          platform::LoopbackOwners::own_or_root};
}

struct DeviceLinkState {
  // The encrypted LAN channel's one kept WebSocket, shared by the whole application.
  std::shared_ptr<ClockLanWsSlot> clock_lan_ws_slot = std::make_shared<ClockLanWsSlot>();
  // The channel talks only to private and link-local addresses; tests run the clock on 127.0.0.1.
  bool clock_lan_accept_loopback = false;
  // The clock's plain LAN HTTP API: 600 ms to connect, 1.6 s in all unless a request says otherwise.
  HttpClientConfig http_client{.loopback_owners = platform::LoopbackOwners::own_or_root};
  std::optional<HttpClientConfig> direct_http_client = direct_clock_http_client();
  // No request to the clock's LAN API waits less than this: zero in the product; tests against a
  // simulated clock on a loaded machine widen it (KALVORY_TEST_CLOCK_HTTP_MS).
  std::chrono::milliseconds http_wait_floor{0};
  // The serial port cell, the USB transaction lock and the last good port.
  UsbSerialLink usb;
  std::shared_ptr<Cell<UsbSessionCache>> usb_session_cache = std::make_shared<Cell<UsbSessionCache>>();
  // The clock's last usable Wi-Fi address, tried as a LAN address in transport mode "auto".
  std::shared_ptr<Cell<std::optional<std::string>>> last_wifi_ip = std::make_shared<Cell<std::optional<std::string>>>();
  std::shared_ptr<Cell<MdnsCache>> mdns_cache = std::make_shared<Cell<MdnsCache>>();
  MdnsOptions mdns;
};

}  // namespace kh

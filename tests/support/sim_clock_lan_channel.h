#pragma once
// The clock's side of the encrypted LAN channel, on 127.0.0.1: it holds a pairing key and a
// challenge, opens sealed requests (checking their associated data), records the commands and
// answers sealed replies bound to each request's nonce, over HTTP and over the WebSocket on one
// port. Its HTTP paths and its WebSocket can also be mounted into another server (the simulated
// clock's).
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace kh::test {

// Ways the next replies can go wrong, to see how the hub takes them.
enum class LanReplyFault {
  none,
  tampered_tag,          // the tag does not authenticate
  bound_to_other_nonce,  // sealed for another request
  capital_nonce,         // the reply nonce in capital hex digits
  array_form,            // [nonce, data] instead of the object
  extra_member,          // the object with one more member
  missing_data,          // the object without "data"
  binary_first,          // WebSocket: a binary message before the reply
  ping_first,            // WebSocket: a ping before the reply
  close_instead,         // WebSocket: a close message instead of the reply
  silent,                // WebSocket: no reply at all
};

class SimClockLanChannel {
 public:
  // With `own_server` false nothing listens: another server mounts `handle_http` and
  // `serve_websocket`, and `base_url` and `port` are not to be used.
  SimClockLanChannel(std::string key_hex, std::string challenge_hex, bool own_server = true);
  ~SimClockLanChannel();
  SimClockLanChannel(const SimClockLanChannel&) = delete;
  SimClockLanChannel& operator=(const SimClockLanChannel&) = delete;

  // "http://127.0.0.1:PORT/", serving both transports.
  std::string base_url() const;
  unsigned short port() const;

  // Answers POST "/api/v1/parley/local-intercom" and GET "/api/v1/parley/state"; nothing else.
  std::optional<ServedResponse> handle_http(const ServedRequest& request);
  // Serves an upgrade to "/api/local-talk/ws"; other upgrades are closed at once.
  void serve_websocket(const ServedRequest& upgrade, WebSocketConnection& connection);

  void set_key(std::string key_hex);
  void set_challenge(std::string challenge_hex);
  std::string challenge() const;
  // The reply to each authenticated command; by default {"ok":true,"echo": command}.
  void set_responder(std::function<nlohmann::json(const nlohmann::json& command)> responder);
  void set_fault(LanReplyFault fault);
  // Pads every reply (HTTP body or WebSocket message) with blanks to this many bytes.
  void set_reply_size(std::size_t bytes);
  // Members added to the state reply besides "local_talk_lan_challenge".
  void set_state_extra(nlohmann::json members);

  std::vector<nlohmann::json> commands() const;  // every command that authenticated
  int refused() const;                           // requests that did not authenticate
  int intercom_posts() const;
  int state_reads() const;
  int ws_handshakes() const;
  int ws_closed() const;  // WebSocket connections that have ended

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kh::test

/*
 * Simulates the clock's encrypted LAN channel. It opens and seals local intercom envelopes with a
 * 32-byte key and serves three things: a state route that publishes the current challenge, an
 * intercom POST route and a WebSocket path. It can also inject chosen reply faults. A request
 * envelope must open under the key with the request label plus challenge; its JSON command is
 * recorded, passed to the responder, and the result is sealed against the request's nonce.
 * handle_http and serve_websocket serve either an outer server or, with own_server, an HttpServer
 * this object runs itself, and all settings and counters share one mutex.
 */
#include "support/sim_clock_lan_channel.h"

#include <openssl/rand.h>

#include <mutex>

#include "core/text.h"
#include "link/clock_lan_channel.h"
#include "link/clock_lan_key.h"

namespace kh::test {

using Json = nlohmann::json;

struct SimClockLanChannel::Impl {
  mutable std::mutex mutex;
  std::array<std::uint8_t, 32> key{};
  std::string challenge;
  // Default reply: {"ok":true,"echo":<command>}.
  std::function<Json(const Json&)> responder = [](const Json& command) { return Json{{"ok", true}, {"echo", command}}; };
  LanReplyFault fault = LanReplyFault::none;
  // Minimum reply length in bytes; shorter replies are padded with spaces, and 0 leaves them
  // unchanged.
  std::size_t reply_size = 0;
  Json state_extra = Json::object();
  std::vector<Json> commands;
  // Counts requests that did not open or did not hold JSON; intercom_posts counts every intercom
  // POST, authenticated or not.
  int refused = 0;
  int intercom_posts = 0;
  int state_reads = 0;
  int ws_handshakes = 0;
  int ws_closed = 0;

  std::unique_ptr<HttpServer> server;

  LanReplyFault current_fault() const {
    std::lock_guard lock(mutex);
    return fault;
  }

  // The sealed reply to one request envelope, or nothing when it does not authenticate under the
  // current key and challenge.
  std::optional<std::string> reply_for(std::string_view request_text) {
    std::unique_lock lock(mutex);
    auto request = parse_local_intercom_envelope(request_text);
    // Opening binds to the request label followed by the current challenge, so after
    // set_challenge, envelopes made for the old challenge are refused.
    auto plaintext = request ? open_local_intercom_envelope(key, std::string(kClockLanRequestLabel) + challenge, *request)
                             : Result<std::string>(fail("not an envelope"));
    Json command = plaintext ? Json::parse(*plaintext, nullptr, false) : Json(Json::value_t::discarded);
    // A failed parse, a failed open and undecodable JSON all end here, with one refused count and
    // no reply.
    if (command.is_discarded()) {
      ++refused;
      return std::nullopt;
    }
    commands.push_back(command);
    // The settings are copied and the lock released before the responder runs. A responder can
    // therefore call this object's setters without blocking on the non-recursive mutex, and
    // setters called meanwhile cannot change a reply halfway.
    auto respond = responder;
    auto reply_key = key;
    auto chosen_fault = fault;
    std::size_t size = reply_size;
    lock.unlock();

    std::uint8_t nonce[12] = {};
    // capital_nonce uses a fixed nonce instead of a random one; its text is upper-cased after
    // sealing.
    if (chosen_fault == LanReplyFault::capital_nonce)
      std::fill(std::begin(nonce), std::end(nonce), 0xAB);
    else
      RAND_bytes(nonce, sizeof nonce);
    // The reply is bound to the reply label plus the request's nonce; bound_to_other_nonce binds
    // it to 24 '0' characters instead.
    std::string bound_nonce =
        chosen_fault == LanReplyFault::bound_to_other_nonce ? std::string(24, '0') : request->nonce;
    auto reply = seal_local_intercom_envelope(reply_key, nonce, std::string(kClockLanReplyLabel) + bound_nonce,
                                              respond(command).dump());
    // If sealing fails there is no reply, although the command is already recorded and refused is
    // not incremented.
    if (!reply) return std::nullopt;
    std::string text;
    switch (chosen_fault) {
      case LanReplyFault::tampered_tag: {
        // Swaps A and B in the character six from the end of the data, so the data no longer
        // matches its tag.
        char& c = reply->data[reply->data.size() - 6];  // inside the tag's Base64
        c = c == 'A' ? 'B' : 'A';
        text = envelope_json(*reply);
        break;
      }
      case LanReplyFault::capital_nonce:
        reply->nonce = ascii_upper(reply->nonce);
        text = envelope_json(*reply);
        break;
      // The forms below still carry a properly sealed reply, only in a shape other than the
      // envelope_json object.
      case LanReplyFault::array_form:
        text = Json::array({reply->nonce, reply->data}).dump();
        break;
      case LanReplyFault::extra_member:
        text = Json{{"v", 1}, {"nonce", reply->nonce}, {"data", reply->data}}.dump();
        break;
      case LanReplyFault::missing_data:
        text = Json{{"nonce", reply->nonce}}.dump();
        break;
      default:
        text = envelope_json(*reply);
    }
    // Example: an 80-byte reply with reply_size 100 gets 20 trailing spaces; a reply of 100 bytes
    // or more stays as it is.
    if (text.size() < size) text.append(size - text.size(), ' ');
    return text;
  }

  ServedResponse state_reply() {
    std::lock_guard lock(mutex);
    ++state_reads;
    Json state = state_extra;
    // Set after the extra members, so the current challenge always overrides a member of the same
    // name.
    state["local_talk_lan_challenge"] = challenge;
    return ServedResponse{200, "application/json", state.dump()};
  }
};

SimClockLanChannel::SimClockLanChannel(std::string key_hex, std::string challenge_hex, bool own_server)
    : impl_(std::make_unique<Impl>()) {
  set_key(std::move(key_hex));
  impl_->challenge = std::move(challenge_hex);
  if (!own_server) return;
  // These handlers capture this; the destructor stops the server before impl_ is destroyed, so no
  // handler runs on a freed object.
  impl_->server = std::make_unique<HttpServer>([this](const ServedRequest& request) {
    return handle_http(request).value_or(ServedResponse{404, "text/plain", "not found"});
  });
  impl_->server->set_websocket_handler(
      [this](const ServedRequest& upgrade, WebSocketConnection& connection) { serve_websocket(upgrade, connection); });
}

SimClockLanChannel::~SimClockLanChannel() {
  if (impl_->server) impl_->server->stop();
}

// Both need own_server, because only then does impl_->server exist.
std::string SimClockLanChannel::base_url() const { return impl_->server->base_url() + "/"; }
unsigned short SimClockLanChannel::port() const { return impl_->server->port(); }

std::optional<ServedResponse> SimClockLanChannel::handle_http(const ServedRequest& request) {
  // Any other route returns nullopt, so an outer server can fall through to its own handlers.
  if (request.method == "GET" && request.target == "/" + std::string(kClockLanStatePath)) return impl_->state_reply();
  if (request.method != "POST" || request.target != "/" + std::string(kClockLanIntercomPath)) return std::nullopt;
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->intercom_posts;
  }
  auto reply = impl_->reply_for(request.body);
  // Failed authentication gets a plain 401, not a sealed error.
  if (!reply) return ServedResponse{401, "application/json", R"({"error":"unauthorized"})"};
  return ServedResponse{200, "application/json", *reply};
}

void SimClockLanChannel::serve_websocket(const ServedRequest& upgrade, WebSocketConnection& connection) {
  // Upgrades to other targets are not served, but are still counted in ws_closed.
  if (upgrade.target == "/" + std::string(kClockLanWsPath)) {
    {
      std::lock_guard lock(impl_->mutex);
      ++impl_->ws_handshakes;
    }
    // Serves messages until read yields nothing, answering each one in turn.
    while (auto message = connection.read()) {
      auto reply = impl_->reply_for(*message);
      if (!reply) {
        connection.close(1008);  // policy violation: the request did not authenticate
        break;
      }
      // The fault is read again after reply_for, so under silent or close_instead the command is
      // still recorded and a reply sealed, then dropped.
      auto fault = impl_->current_fault();
      if (fault == LanReplyFault::silent) continue;
      if (fault == LanReplyFault::close_instead) {
        connection.close();
        break;
      }
      // Each of these sends one extra frame before the real reply.
      if (fault == LanReplyFault::binary_first) connection.send_binary("\x01\x02");
      if (fault == LanReplyFault::ping_first) connection.ping();
      // A failed send ends the loop.
      if (!connection.send_text(*reply)) break;
    }
  }
  std::lock_guard lock(impl_->mutex);
  // Counted once for each finished upgrade, whatever its path.
  ++impl_->ws_closed;
}

void SimClockLanChannel::set_key(std::string key_hex) {
  // The key is decoded before locking; a string that decode_clock_lan_key rejects still replaces
  // the stored key with a value-initialized array.
  auto key = decode_clock_lan_key(key_hex);
  std::lock_guard lock(impl_->mutex);
  impl_->key = key.value_or(std::array<std::uint8_t, 32>{});
}

void SimClockLanChannel::set_challenge(std::string challenge_hex) {
  std::lock_guard lock(impl_->mutex);
  impl_->challenge = std::move(challenge_hex);
}

std::string SimClockLanChannel::challenge() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->challenge;
}

void SimClockLanChannel::set_responder(std::function<Json(const Json&)> responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

void SimClockLanChannel::set_fault(LanReplyFault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->fault = fault;
}

void SimClockLanChannel::set_reply_size(std::size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->reply_size = bytes;
}

void SimClockLanChannel::set_state_extra(Json members) {
  std::lock_guard lock(impl_->mutex);
  impl_->state_extra = std::move(members);
}

std::vector<Json> SimClockLanChannel::commands() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->commands;
}

int SimClockLanChannel::refused() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refused;
}

int SimClockLanChannel::intercom_posts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->intercom_posts;
}

int SimClockLanChannel::state_reads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state_reads;
}

int SimClockLanChannel::ws_handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_handshakes;
}

int SimClockLanChannel::ws_closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_closed;
}

}  // namespace kh::test

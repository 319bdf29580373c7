/*
 * Serves the provisioning and LAN side of a simulated clock from one shared State: the USB serial
 * "ACTION:" requests, the LAN channel's HTTP and WebSocket routes, and an agent-event route all
 * run in handlers that hold copies of the same shared_ptr. A provisioning request is decoded,
 * recorded, then answered as the test scripted for its kind. An accepted LAN-key request keys the
 * channel. The accessors copy the recorded lists under the same mutex the handlers take, so a test
 * reads a consistent snapshot while requests keep arriving.
 */
#include "support/sim_parley.h"

#include <map>
#include <mutex>

#include "link/base64.h"
#include "link/clock_lan_channel.h"
#include "link/provisioning.h"

namespace kh::test {

using Json = nlohmann::json;

// The mutex guards answers, provisioned, paired_key and agent_events.
struct SimParley::State {
  explicit State(std::string challenge_hex) : channel("", std::move(challenge_hex), false) {}

  SimClockLanChannel channel;
  mutable std::mutex mutex;
  std::map<std::string, ProvisioningAnswer> answers;
  std::vector<SimProvisioning> provisioned;
  std::optional<std::string> paired_key;
  std::vector<Json> agent_events;

  // An action with no colon keeps the whole text as its kind. For example, "abc" has kind "abc"
  // and no payload, so it is answered "invalid payload".
  SimReply provision(const SimSerialRequest& request) {
    // The action is "{kind}:{Base64 of the JSON payload}".
    auto colon = request.action.find(':');
    std::string kind = request.action.substr(0, colon);
    auto bytes = colon == std::string::npos ? std::nullopt : base64_decode(request.action.substr(colon + 1));
    // Parsing without exceptions yields a discarded value. Bad Base64 and bad JSON therefore end
    // at the same refusal.
    Json payload = bytes ? Json::parse(*bytes, nullptr, false) : Json(Json::value_t::discarded);
    // Rejected before the lock and before recording, so provisioned() lists only frames that
    // decoded.
    if (payload.is_discarded()) return {sim_ack(kind, R"({"ok":false,"error":"invalid payload"})")};

    std::lock_guard lock(mutex);
    // Recorded before the scripted answer is looked up, so refused and silent frames are listed
    // too.
    provisioned.push_back({kind, payload});
    auto scripted = answers.find(kind);
    // A kind the test never scripted is accepted.
    switch (scripted == answers.end() ? ProvisioningAnswer::accept : scripted->second) {
      case ProvisioningAnswer::refuse:
        return {sim_ack(kind, R"({"ok":false,"error":"refused"})")};
      case ProvisioningAnswer::silent:
        return {};
      case ProvisioningAnswer::malformed:
        return {sim_ack(kind, "stored")};
      case ProvisioningAnswer::accept:
        break;
    }
    // Only an accepted key frame whose "key" is a string pairs the clock. A refused or malformed
    // one keeps the earlier key, and a later accepted one replaces it.
    if (kind == kLocalIntercomKeyKind && payload.contains("key") && payload["key"].is_string()) {
      paired_key = payload["key"].get<std::string>();
      channel.set_key(*paired_key);
      channel.set_state_extra(Json{{"local_talk_lan_ready", true}, {"local_talk_lan_ws", true}});
    }
    return {sim_ack(kind, R"({"ok":true})")};
  }
};

// Each handler captures its own copy of the shared_ptr, which keeps State alive for as long as the
// clock holds the handler.
SimParley::SimParley(SimClock& clock, std::string challenge_hex)
    : state_(std::make_shared<State>(std::move(challenge_hex))) {
  auto state = state_;
  for (const char* kind : {kWifiConfigKind, kCloudConfigKind, kLocalIntercomKeyKind})
    clock.on_serial(std::string("ACTION:") + kind, [state](const SimSerialRequest& r) { return state->provision(r); });
  auto mounted = [state](const ServedRequest& request) {
    // A request the channel does not handle is answered 404.
    return state->channel.handle_http(request).value_or(ServedResponse{404, "text/plain", "not found"});
  };
  clock.on_http("POST", "/" + std::string(kClockLanIntercomPath), mounted);
  clock.on_http("GET", "/" + std::string(kClockLanStatePath), mounted);
  clock.on_websocket([state](const ServedRequest& upgrade, WebSocketConnection& connection) {
    state->channel.serve_websocket(upgrade, connection);
  });
  // A body that fails to parse is stored as a discarded JSON value, and the route still answers
  // ok.
  clock.on_http("POST", "/api/v1/agent/event", [state](const ServedRequest& request) {
    std::lock_guard lock(state->mutex);
    state->agent_events.push_back(Json::parse(request.body, nullptr, false));
    return ServedResponse{200, "application/json", R"({"ok":true})"};
  });
}

SimClockLanChannel& SimParley::channel() { return state_->channel; }

// A later answer for the same kind replaces the earlier one, and it applies only to frames that
// arrive after it.
void SimParley::answer(const std::string& kind, ProvisioningAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[kind] = answer;
}

std::vector<SimProvisioning> SimParley::provisioned() const {
  std::lock_guard lock(state_->mutex);
  return state_->provisioned;
}

std::optional<std::string> SimParley::paired_key() const {
  std::lock_guard lock(state_->mutex);
  return state_->paired_key;
}

std::vector<Json> SimParley::agent_events() const {
  std::lock_guard lock(state_->mutex);
  return state_->agent_events;
}

}  // namespace kh::test

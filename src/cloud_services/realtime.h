#pragma once
// Realtime voice with the vendor cloud: the session ticket of the cloud's own WebSocket channel
// ("Edge DO") with its derived address, the Agora/TEN agent start with its fallback to that
// channel, the stop, and the session of the active character. The hub carries no realtime media:
// it hands credentials and addresses to the front end.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.h"

namespace kh {

struct AppState;

struct RealtimeSessionTicket {
  bool ok = true;
  std::string ticket;
  std::string ws_url;
  std::int64_t credits_balance = 0;
  std::optional<nlohmann::json> webrtc;
  std::string active_rtc_provider = "websocket";
};

struct RtcAgentSession {
  bool ok = true;
  std::string session_id;
  std::string channel;
  std::string app_id;
  std::string token;
  std::string uid;
  std::string provider;
  std::string status;
  bool degraded_to_edge_do = false;
  std::string fallback_ws_url;
  std::string message;
  std::optional<std::int64_t> credits_remaining;
};

struct RtcAgentStopResult {
  bool ok = true;
  std::string session_id;
  std::string status = "stopped";
  std::string message;
  std::optional<std::int64_t> credits_remaining;
};

// The WebSocket address of a session: from the base URL and the reply's raw address, with the
// ticket appended unless the address already carries one.
std::string derive_realtime_ws_url(const std::string& base_url, const std::optional<std::string>& raw_address,
                                   const std::string& ticket);

// Reads a 2xx ticket reply (the status and parse checks are the request's).
RealtimeSessionTicket read_realtime_ticket(const std::string& base_url, const nlohmann::json& reply,
                                           std::int64_t fallback_balance);

// POST "/api/v1/realtime/session" with `body`; one request.
Result<RealtimeSessionTicket> request_realtime_session(const std::string& base_url, const std::string& token,
                                                       const nlohmann::json& body, std::int64_t fallback_balance);

// Reads a 2xx agora/start reply.
RtcAgentSession read_rtc_agent_reply(const nlohmann::json& reply);

nlohmann::ordered_json realtime_ticket_json(const RealtimeSessionTicket& ticket);
nlohmann::ordered_json rtc_agent_session_json(const RtcAgentSession& session);
nlohmann::ordered_json rtc_agent_stop_json(const RtcAgentStopResult& result);

Result<RtcAgentSession> start_agora_rtc_agent(AppState& state, const std::string& mode,
                                              const std::optional<std::string>& device_id);
Result<RtcAgentStopResult> stop_agora_rtc_agent(AppState& state, const std::string& session_id);
Result<RealtimeSessionTicket> create_realtime_session(AppState& state);

}  // namespace kh

/*
 * Starts and stops cloud voice sessions for the desktop app. Every request goes through
 * post_cloud_json with the stored bearer token, then its reply is checked for an HTTP failure,
 * unparsable JSON or "ok": false before the fields are read under several accepted key names. An
 * Agora start refused for any reason other than authorisation or payment falls back to a realtime
 * ticket on the Edge DO channel, whose session id carries the "edge-do-" prefix that stop later
 * recognises. Each call reads the cloud session counter before the token and passes it along with
 * the new credit balance, so that a balance is stored against the session it came from.
 */
#include "cloud_services/realtime.h"

#include <fmt/core.h>

#include "state/app_state.h"
#include "cloud/conventions.h"
#include "core/builtin_characters.h"
#include "core/json_limits.h"
#include "core/language.h"
#include "core/text.h"
#include "link/transport.h"
#include "core/json_record.h"

namespace kh {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Only an explicit boolean false counts; a missing or non-boolean "ok" passes.
bool reply_says_not_ok(const Json& reply) {
  const Json* ok = json_member(reply, "ok");
  return ok != nullptr && ok->is_boolean() && !ok->get<bool>();
}

// One cloud POST: the response, or why there is none. `no_response` tells a transport failure
// (connection, TLS, time-out) from a client that could not be built.
struct CloudPost {
  std::optional<HttpResponse> response;
  std::string error;
  bool no_response = false;
};

// A client that cannot be built returns its error unprefixed with `no_response` false, so callers
// pass that text on as it is.
CloudPost post_cloud_json(const std::string& url, const std::string& token, const Json& body) {
  auto client = build_cloud_http_client();
  if (!client) return {std::nullopt, client.error(), false};
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", cloud_bearer(token)}, {"Content-Type", "application/json"}};
  request.body = json_record::dump_compact(body);
  // A reply whose body broke off after its status reads as an empty body.
  auto sent = cloud_send_tolerant(*client, request, kCloudReplyLimit);
  if (auto* error = std::get_if<HttpError>(&sent))
    return {std::nullopt, error->message, error->kind != HttpFailure::body_too_large};
  return {std::get<HttpResponse>(std::move(sent)), {}, false};
}

// Unknown languages fall back to the English text.
std::string sign_in_text(const std::string& language) {
  std::string lang = normalize_app_language(language);
  if (lang == "zh-TW") return "請先登入 Kalvory 雲端帳號再啟用 Agora / TEN 即時語音通道";
  if (lang == "zh-CN") return "请先登录 Kalvory 云端账号再启用 Agora / TEN 实时语音通道";
  return "Please sign in to Kalvory Cloud before starting the Agora / TEN RTC channel.";
}

// The first ten bytes, cut back to a character boundary so the id stays valid UTF-8.
std::string first_ten_bytes(const std::string& ticket) {
  // Example: a 12-byte ticket whose bytes 9 to 11 form one three-byte character has a continuation
  // byte at index 10, so the cut moves back to 9 and nine bytes are kept.
  if (ticket.size() <= 10) return ticket;
  std::size_t cut = 10;
  while (cut > 0 && (static_cast<unsigned char>(ticket[cut]) & 0xC0) == 0x80) --cut;
  return ticket.substr(0, cut);
}

// The fallback ticket is requested with the start body's locale, voice and device, and the Agora
// mode renamed "remote_mode"; its failure reports both errors in one text.
Result<RtcAgentSession> start_edge_do_fallback(const std::string& base_url, const std::string& token,
                                               const Json& start_body, std::int64_t fallback_balance,
                                               const std::string& agora_error) {
  Json body{{"locale", start_body["locale"]},
            {"ui_locale", start_body["ui_locale"]},
            {"tts_voice", start_body["tts_voice"]},
            {"device_id", start_body["device_id"]},
            {"remote_mode", start_body["mode"]}};
  // The settings balance passed in stands in for a reply that carries no balance.
  auto ticket = request_realtime_session(base_url, token, body, fallback_balance);
  if (!ticket) return fail(fmt::format("{}; Edge DO fallback failed: {}", agora_error, ticket.error()));
  RtcAgentSession s;
  // This prefix is what stop_agora_rtc_agent checks to accept a 404 or 501 for a fallback channel.
  s.session_id = "edge-do-" + first_ten_bytes(ticket->ticket);
  s.channel = "kalvory-edge-do";
  s.token = ticket->ticket;
  s.provider = ticket->active_rtc_provider;
  s.status = "degraded";
  s.degraded_to_edge_do = true;
  s.fallback_ws_url = ticket->ws_url;
  s.message = fmt::format("Agora Parley unavailable ({}); using Edge DO smooth fallback.", agora_error);
  s.credits_remaining = ticket->credits_balance;
  return s;
}

}  // namespace

std::string derive_realtime_ws_url(const std::string& base_url, const std::optional<std::string>& raw_address,
                                   const std::string& ticket) {
  std::string base = normalize_cloud_base_url(base_url);
  std::string ws_base;
  if (starts_with(base, "https://")) ws_base = "wss://" + base.substr(8);
  else if (starts_with(base, "http://")) ws_base = "ws://" + base.substr(7);
  else ws_base = "wss://" + base;

  // An absent or blank address uses the default path; a full ws or wss URL is kept; a path with or
  // without a leading slash is joined to the base.
  std::string raw = raw_address ? trim(*raw_address) : std::string();
  std::string address;
  if (raw.empty()) address = ws_base + "/api/v1/realtime/ws";
  else if (starts_with(raw, "wss://") || starts_with(raw, "ws://")) address = raw;
  else if (starts_with(raw, "/")) address = ws_base + raw;
  else address = ws_base + "/" + raw;

  if (!ticket.empty() && address.find("ticket=") == std::string::npos)
    address += (address.find('?') != std::string::npos ? "&" : "?") + std::string("ticket=") + ticket;
  return address;
}

RealtimeSessionTicket read_realtime_ticket(const std::string& base_url, const Json& reply,
                                           std::int64_t fallback_balance) {
  RealtimeSessionTicket t;
  // Key names are tried in the order listed; a reply with none leaves an empty ticket and no
  // ticket parameter in the URL.
  t.ticket = first_string_field(reply, {"ticket", "session_ticket", "token"}).value_or("");
  t.ws_url = derive_realtime_ws_url(base_url, first_string_field(reply, {"ws_url", "websocket_url", "url"}), t.ticket);
  t.credits_balance = first_i64_field(reply, {"credits_balance", "balance"}).value_or(fallback_balance);
  if (const Json* webrtc = json_member(reply, "webrtc")) t.webrtc = *webrtc;
  // A top-level provider field wins over the one inside the "webrtc" object.
  if (auto provider = first_string_field(reply, {"active_rtc_provider", "rtc_provider"})) t.active_rtc_provider = *provider;
  else if (t.webrtc && json_string_field(*t.webrtc, "provider")) t.active_rtc_provider = *json_string_field(*t.webrtc, "provider");
  return t;
}

Result<RealtimeSessionTicket> request_realtime_session(const std::string& base_url, const std::string& token,
                                                       const Json& body, std::int64_t fallback_balance) {
  // The token is trimmed here, so callers may pass it as stored.
  std::string bearer = trim(token);
  if (bearer.empty()) return fail("Kalvory Cloud account is not signed in");
  std::string base = normalize_cloud_base_url(base_url);
  auto post = post_cloud_json(base + "/api/v1/realtime/session", bearer, body);
  if (!post.response) {
    if (post.no_response) return fail(fmt::format("Realtime session request failed: {}", post.error));
    // Transport failures gain the "Realtime session request failed" prefix; client-build and
    // over-long-body errors pass through unchanged.
    return Error{post.error};
  }
  const auto& sent = post.response;
  std::string text = cloud_body_text(*sent);
  auto status = static_cast<std::uint16_t>(sent->status);
  if (!sent->success()) return fail(cloud_error_text(status, text));
  Json reply;
  try {
    reply = parse_outside_json(text);
  } catch (const Json::exception& e) {
    return fail(fmt::format("Failed parsing realtime session JSON: {}", e.what()));
  }
  if (reply_says_not_ok(reply)) return fail(cloud_error_text(status, text));
  return read_realtime_ticket(base, reply, fallback_balance);
}

RtcAgentSession read_rtc_agent_reply(const Json& reply) {
  RtcAgentSession s;
  // Missing fields take these defaults: provider "agora-parley", status "ready", and a random
  // "agora-" session id.
  s.provider = first_string_field(reply, {"provider", "active_rtc_provider", "engine"}).value_or("agora-parley");
  s.status = first_string_field(reply, {"status", "state"}).value_or("ready");
  std::optional<bool> degraded;
  // The first of these keys holding a boolean decides the degraded flag; non-boolean values are
  // skipped.
  for (const char* key : {"degraded", "degraded_to_edge_do", "fallback", "edge_do_fallback"}) {
    const Json* flag = json_member(reply, key);
    if (flag != nullptr && flag->is_boolean()) {
      degraded = flag->get<bool>();
      break;
    }
  }
  s.app_id = first_string_field(reply, {"app_id", "agora_app_id"}).value_or("");
  s.fallback_ws_url = first_string_field(reply, {"fallback_ws_url", "ws_url", "edge_ws_url"}).value_or("");
  s.session_id = first_string_field(reply, {"session_id", "agent_id", "id"}).value_or("agora-" + random_hex_id());
  s.channel = first_string_field(reply, {"channel", "channel_name", "room"}).value_or("");
  s.token = first_string_field(reply, {"token", "rtc_token", "agora_token"}).value_or("");
  s.uid = first_string_field(reply, {"uid", "user_uid", "agent_uid"}).value_or("");
  s.message = first_string_field(reply, {"message", "detail"}).value_or("");
  s.credits_remaining = first_i64_field(reply, {"credits_remaining", "credits_balance", "balance"});
  if (degraded) {
    s.degraded_to_edge_do = *degraded;
  } else {
    std::string provider = ascii_lower(s.provider);
    s.degraded_to_edge_do = provider.find("edge") != std::string::npos ||
                            provider.find("fallback") != std::string::npos || ascii_lower(s.status) == "degraded";
  }
  return s;
}

OJson realtime_ticket_json(const RealtimeSessionTicket& t) {
  return OJson{{"ok", t.ok},
               {"ticket", t.ticket},
               {"ws_url", t.ws_url},
               {"credits_balance", t.credits_balance},
               {"webrtc", t.webrtc ? OJson::parse(json_record::dump_compact(*t.webrtc)) : OJson(nullptr)},
               {"active_rtc_provider", t.active_rtc_provider}};
}

OJson rtc_agent_session_json(const RtcAgentSession& s) {
  return OJson{{"ok", s.ok},
               {"session_id", s.session_id},
               {"channel", s.channel},
               {"app_id", s.app_id},
               {"token", s.token},
               {"uid", s.uid},
               {"provider", s.provider},
               {"status", s.status},
               {"degraded_to_edge_do", s.degraded_to_edge_do},
               {"fallback_ws_url", s.fallback_ws_url},
               {"message", s.message},
               {"credits_remaining", optional_number_json(s.credits_remaining)}};
}

OJson rtc_agent_stop_json(const RtcAgentStopResult& r) {
  return OJson{{"ok", r.ok},
               {"session_id", r.session_id},
               {"status", r.status},
               {"message", r.message},
               {"credits_remaining", optional_number_json(r.credits_remaining)}};
}

Result<RtcAgentSession> start_agora_rtc_agent(AppState& state, const std::string& mode_arg,
                                              const std::optional<std::string>& device_arg) {
  // Counted first, so a sign-out or new sign-in during the request is visible to the balance store
  // below.
  const std::uint64_t cloud_session = cloud_session_count(state);  // before the token is read
  DesktopSettings settings = state.settings.read_or(default_desktop_settings());
  GlintState snapshot = state.glint_state.read_or(GlintState{});
  std::string base = normalize_cloud_base_url(settings.cloud_base_url);
  std::string token = trim(settings.cloud_api_token);
  // The sign-in message follows the settings' app language.
  if (token.empty()) return fail(sign_in_text(settings.language));
  std::string mode = trim(mode_arg);
  if (mode.empty()) mode = "cloud_sandbox_agent";
  std::string device_id = device_arg ? trim(*device_arg) : std::string();
  if (device_id.empty()) device_id = "desktop-companion";
  Json body{{"mode", mode},
            {"device_id", device_id},
            {"locale", normalize_asr_locale(settings.asr_locale)},
            {"ui_locale", normalize_app_language(settings.language)},
            {"tts_voice", settings.cloud_tts_voice}};

  auto post = post_cloud_json(base + "/api/v1/realtime/agora/start", token, body);
  if (!post.response) {
    if (post.no_response) return fail(fmt::format("Agora RTC start request failed: {}", post.error));
    return Error{post.error};
  }
  const auto& sent = post.response;
  std::string text = cloud_body_text(*sent);
  auto status = static_cast<std::uint16_t>(sent->status);
  Result<RtcAgentSession> session = fail("");
  // Rejections of the token or the account go straight back; the Edge DO fallback is tried only
  // for other HTTP failures.
  if (status == 401 || status == 402 || status == 403) return fail(cloud_error_text(status, text));
  if (sent->success()) {
    Json reply;
    try {
      reply = parse_outside_json(text);
    } catch (const Json::exception& e) {
      return fail(fmt::format("Failed parsing agora/start JSON: {}", e.what()));
    }
    if (reply_says_not_ok(reply)) return fail(cloud_error_text(status, text));
    session = read_rtc_agent_reply(reply);
  } else {
    // Any other non-success status falls back to an Edge DO ticket with the same body and the
    // settings balance.
    session = start_edge_do_fallback(base, token, body, settings.cloud_credits_balance, cloud_error_text(status, text));
    if (!session) return session;
  }

  store_cloud_credits_balance(state, session->credits_remaining, cloud_session);
  // The clock is notified only when the glint snapshot reports it connected; the text is cut to 96
  // characters.
  if (snapshot.connected) {
    std::string notice = session->degraded_to_edge_do ? fmt::format("RTC Edge DO Ready ({})", session->provider)
                                                      : fmt::format("Agora RTC Active ({})", session->provider);
    Json command{{"action", "notify"}, {"message", collapse_whitespace_truncate(notice, 96)}};
    // The notice is a courtesy: its failure never fails the start.
    (void)dispatch_mcp_command(state.link, command, settings.clock_url, settings.transport_mode,
                               settings.preferred_usb_port);
  }
  return session;
}

// Stopping an Agora session; unlike start, any failure but the fallback case is reported as an
// error.
Result<RtcAgentStopResult> stop_agora_rtc_agent(AppState& state, const std::string& session_arg) {
  const std::uint64_t cloud_session = cloud_session_count(state);  // before the token is read
  DesktopSettings settings = state.settings.read_or(default_desktop_settings());
  std::string base = normalize_cloud_base_url(settings.cloud_base_url);
  std::string token = trim(settings.cloud_api_token);
  if (token.empty()) return fail("Kalvory Cloud account is not signed in");
  std::string session_id = trim(session_arg);
  if (session_id.empty()) return fail("Missing Agora session_id");

  auto post = post_cloud_json(base + "/api/v1/realtime/agora/stop", token, Json{{"session_id", session_id}});
  if (!post.response) {
    if (post.no_response) return fail(fmt::format("Agora RTC stop request failed: {}", post.error));
    return Error{post.error};
  }
  const auto& sent = post.response;
  std::string text = cloud_body_text(*sent);
  auto status = static_cast<std::uint16_t>(sent->status);
  RtcAgentStopResult result;
  if (sent->success()) {
    Json reply;
    try {
      reply = parse_outside_json(text);
    } catch (const Json::exception& e) {
      return fail(fmt::format("Failed parsing agora/stop JSON: {}", e.what()));
    }
    const Json* ok = json_member(reply, "ok");
    // A reply without a boolean "ok" counts as success.
    result.ok = ok != nullptr && ok->is_boolean() ? ok->get<bool>() : true;
    result.session_id = json_string_field(reply, "session_id").value_or(session_id);
    result.status = json_string_field(reply, "status").value_or("stopped");
    result.message = first_string_field(reply, {"message", "detail"}).value_or("");
    result.credits_remaining = first_i64_field(reply, {"credits_remaining", "credits_balance"});
  } else if ((status == 404 || status == 501) && starts_with(session_id, "edge-do-")) {
    // The fallback channel has no agent to stop; the cloud may not know the id at all.
    result.session_id = session_id;
    result.message = "Edge DO fallback channel stopped.";
  } else {
    return fail(cloud_error_text(status, text));
  }
  // The balance may be absent here; an empty value is handed on as it is.
  store_cloud_credits_balance(state, result.credits_remaining, cloud_session);
  return result;
}

// Requests an Edge DO realtime ticket for the active character instead of an Agora agent.
Result<RealtimeSessionTicket> create_realtime_session(AppState& state) {
  const std::uint64_t cloud_session = cloud_session_count(state);  // before the token is read
  DesktopSettings settings = state.settings.read_or(default_desktop_settings());
  CharacterStore characters = state.characters.read_or(system_default_character_store());
  GlintState snapshot = state.glint_state.read_or(GlintState{});
  std::string base = normalize_cloud_base_url(settings.cloud_base_url);
  // The character store's active avatar wins; a blank one falls back to the avatar the glint
  // snapshot reports.
  std::string avatar = trim(characters.active_avatar_id).empty() ? snapshot.avatar_id : characters.active_avatar_id;
  std::string role = persona_role_for_character(avatar);
  if (role == "local") return fail("The local companion uses USB or your local network");
  Json body{{"locale", normalize_asr_locale(settings.asr_locale)},
            {"ui_locale", normalize_app_language(settings.language)},
            {"tts_voice", settings.cloud_tts_voice},
            {"avatar_id", avatar},
            {"role_preset", role}};
  // A blank provider or "auto" in any case is left out of the body.
  auto provider_member = [&](const char* key, const std::string& stored) {
    std::string value = trim(stored);
    if (!value.empty() && ascii_lower(value) != "auto") body[key] = value;
  };
  provider_member("tts_provider", settings.cloud_tts_provider);
  provider_member("asr_provider", settings.cloud_asr_provider);
  auto ticket = request_realtime_session(base, settings.cloud_api_token, body, settings.cloud_credits_balance);
  if (!ticket) return ticket;
  // The balance is stored only when the ticket's differs from the settings one, which is also its
  // default when the reply has none.
  if (ticket->credits_balance != settings.cloud_credits_balance)
    store_cloud_credits_balance(state, ticket->credits_balance, cloud_session);
  return ticket;
}

}  // namespace kh

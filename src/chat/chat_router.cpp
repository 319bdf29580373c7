/*
 * Routes one prompt to one of three chat back ends, chosen by the exact value of
 * settings.ai_service, and turns that back end's answer into a ChatReply or a failure message. The
 * vendor cloud and OpenAI paths each build a JSON POST, send it with http_send and read the body
 * with parse_outside_json. The local path hands the work to resolve_local_model and
 * local_model_chat. Only the cloud path can fill credits_remaining. The public
 * chat_with_ai_service is chat_with_ai_service_at with the default OpenAI base URL.
 */
#include "chat/chat_router.h"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "cloud/conventions.h"
#include "chat/intercom_key.h"
#include "chat/local_model.h"
#include "core/builtin_characters.h"
#include "core/character_store.h"
#include "core/json_limits.h"
#include "core/settings.h"
#include "core/text.h"
#include "net/http_client.h"
#include "net/http_reason.h"
#include "core/json_record.h"

namespace kh {
namespace {

using namespace std::chrono_literals;

// The two-message array (system first, then user) sent by both the local and the OpenAI paths; the
// cloud path sends the texts as separate fields instead.
nlohmann::json chat_messages(const std::string& system_prompt, const std::string& user_text) {
  return nlohmann::json::array({{{"content", system_prompt}, {"role", "system"}}, {{"content", user_text}, {"role", "user"}}});
}

// A JSON integer that fits a signed 64-bit value; fractions and larger values give nothing.
std::optional<std::int64_t> integer_credits(const nlohmann::json& value) {
  // Unsigned and signed JSON integers are checked apart so that a value above the int64 maximum,
  // such as 2^63, gives nothing instead of wrapping to a negative balance.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Fails before any network use when the token is blank after trimming; the whole exchange is
// bounded at 1.6 s to connect and 12 s in total.
Result<ChatReply> chat_with_cloud(const DesktopSettings& settings, const CharacterProfile& character,
                                  const std::string& locale, const std::string& system_prompt,
                                  const std::string& user_text) {
  std::string token = trim(settings.cloud_api_token);
  if (token.empty()) return fail("Missing cloud_api_token");
  HttpClientConfig client;
  client.connect_timeout = 1600ms;
  client.total_timeout = 12s;

  std::string device = trim(settings.active_cloud_device_id);
  // A blank device id is sent as JSON null rather than an empty string, so the server sees no
  // device at all.
  nlohmann::json body = {{"device_id", device.empty() ? nlohmann::json(nullptr) : nlohmann::json(device)},
                         {"include_tts", false},
                         {"locale", locale},
                         {"message", user_text},
                         {"role_preset", persona_role_for_character(character.id)},
                         {"system_prompt", system_prompt},
                         {"tts_language", locale},
                         {"tts_voice", character.tts_voice}};
  HttpRequest request;
  request.method = "POST";
  request.url = normalize_cloud_base_url(settings.cloud_base_url) + "/api/v1/cloud/chat";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  request.body = json_record::dump_compact(body);
  auto sent = http_send(client, request);
  if (auto* error = std::get_if<HttpError>(&sent)) return fail("Cloud chat request error: " + error->message);
  const auto& response = std::get<HttpResponse>(sent);
  if (!response.success()) return fail("Cloud chat HTTP " + http_status_line_text(response.status));

  nlohmann::json json;
  try {
    json = parse_outside_json(response.body);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Cloud chat JSON error: ") + e.what());
  }
  // A body that parses but is not an object, such as an array or a bare string, is reported the
  // same way as a missing reply.
  if (!json.is_object()) return fail("Cloud chat returned empty reply");

  auto ok = json.find("ok");
  // Only an explicit boolean false counts as failure; a missing "ok", or one of another type, goes
  // on to read the reply.
  if (ok != json.end() && ok->is_boolean() && !ok->get<bool>()) {
    // The first member present decides, even when it is not a text.
    auto chosen = json.find("error");
    if (chosen == json.end()) chosen = json.find("message");
    if (chosen != json.end() && chosen->is_string()) return fail(chosen->get<std::string>());
    return fail("Cloud chat returned ok=false");
  }

  // "reply" wins whenever it is present, so a non-string "reply" fails even if a usable "text" is
  // also there.
  auto reply = json.find("reply");
  if (reply == json.end()) reply = json.find("text");
  if (reply == json.end() || !reply->is_string()) return fail("Cloud chat returned empty reply");
  std::string text = trim(reply->get<std::string>());
  if (text.empty()) return fail("Cloud chat returned empty reply");

  ChatReply out{std::move(text), std::nullopt};
  // A "credits_remaining" that is present but not an integer, such as 12.5 or a string, leaves the
  // balance empty without failing the reply.
  if (auto credits = json.find("credits_remaining"); credits != json.end()) out.credits_remaining = integer_credits(*credits);
  return out;
}

Result<ChatReply> chat_with_local_model(const DesktopSettings& settings, const std::string& system_prompt,
                                        const std::string& user_text) {
  // Any probe failure (bad endpoint, server offline, no matching model) collapses into the same
  // message as an empty answer.
  auto target = resolve_local_model(settings);
  if (!target) return fail("Local model unavailable");
  auto reply = local_model_chat(*target, chat_messages(system_prompt, user_text));
  // The cause stays inside: callers only need to know the local model did not answer.
  if (!reply || reply->empty()) return fail("Local model unavailable");
  return ChatReply{std::move(*reply), std::nullopt};
}

Result<ChatReply> chat_with_openai(const ChatEndpoints& endpoints, const std::string& system_prompt,
                                   const std::string& user_text) {
  // The key comes from the credential store on every call; a store failure is passed on with its
  // own message.
  auto key = load_intercom_openai_key();
  if (!key) return fail(key.error());
  HttpClientConfig client;
  client.connect_timeout = 30s;
  client.total_timeout = 30s;
  HttpRequest request;
  request.method = "POST";
  request.url = endpoints.openai_base_url + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + trim(*key)}};
  request.body = json_record::dump_compact(nlohmann::json{{"messages", chat_messages(system_prompt, user_text)}, {"model", "gpt-4o-mini"}});
  auto sent = http_send(client, request);
  if (auto* error = std::get_if<HttpError>(&sent)) return fail(error->message);
  const auto& response = std::get<HttpResponse>(sent);
  // Only 4xx and 5xx statuses are rejected here; any other status goes on to JSON parsing and
  // succeeds only if the body holds the expected content.
  if (response.status >= 400 && response.status <= 599) {
    return fail("HTTP status " + http_status_line_text(response.status));
  }
  // The non-throwing parse marks bad input as a discarded value instead of raising, so the check
  // below replaces a try block.
  auto json = parse_outside_json(response.body, nullptr, false);
  if (json.is_discarded()) return fail("Response body is not JSON");
  // The text of the first choice's message; a missing choice or a non-string content both give
  // "Empty OpenAI reply".
  const nlohmann::json::json_pointer pointer("/choices/0/message/content");
  if (!json.contains(pointer) || !json.at(pointer).is_string()) return fail("Empty OpenAI reply");
  std::string text = trim(json.at(pointer).get<std::string>());
  if (text.empty()) return fail("Empty OpenAI reply");
  return ChatReply{std::move(text), std::nullopt};
}

}  // namespace

ChatEndpoints default_chat_endpoints() { return ChatEndpoints{kOpenAiBaseUrl}; }

Result<ChatReply> chat_with_ai_service_at(const ChatEndpoints& endpoints, const DesktopSettings& settings,
                                          const CharacterProfile& character, const std::string& locale,
                                          const std::string& system_prompt, const std::string& user_text) {
  // Matching is exact and case-sensitive, so "OpenAI" or a value with spaces around it falls
  // through to "Unknown AI service".
  if (settings.ai_service == "kalvory") return chat_with_cloud(settings, character, locale, system_prompt, user_text);
  if (settings.ai_service == "local") return chat_with_local_model(settings, system_prompt, user_text);
  if (settings.ai_service == "openai") return chat_with_openai(endpoints, system_prompt, user_text);
  return fail("Unknown AI service");
}

Result<ChatReply> chat_with_ai_service(const DesktopSettings& settings, const CharacterProfile& character,
                                       const std::string& locale, const std::string& system_prompt,
                                       const std::string& user_text) {
  return chat_with_ai_service_at(default_chat_endpoints(), settings, character, locale, system_prompt, user_text);
}

}  // namespace kh

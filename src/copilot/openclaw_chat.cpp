/*
 * Sends one non-streaming chat request to an OpenClaw agent's OpenAI-compatible gateway and
 * returns the agent's reply text or an error text. The base URL is normalised to end in
 * "/v1/chat/completions". The agent id goes both into a header and into the model name
 * "openclaw:<id>", and a bearer token is added only when it is not blank. The blocking fetch, the
 * status check, the JSON parse and the reply extraction each turn a failure into its own error
 * message.
 */
#include "copilot/openclaw_chat.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "net/http_client.h"
#include "recorder/minutes.h"  // extract_chat_reply_text

namespace kh {

namespace {

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string chat_completions_url(const std::string& base) {
  const std::string b = without_trailing_slashes(trim(base));
  const std::string suffix = "/chat/completions";
  if (b.size() > 16 && b.compare(b.size() - suffix.size(), suffix.size(), suffix) == 0) return b;
  if (b.size() >= 3 && b.compare(b.size() - 3, 3, "/v1") == 0) return b + suffix;
  return b + "/v1" + suffix;
}

}  // namespace

Result<std::string> copilot_openclaw_chat(const std::string& base_url, const std::string& token,
                                          const std::string& agent_id, const std::string& system_prompt,
                                          const std::string& user_prompt) {
  HttpClientConfig client;
  client.connect_timeout = std::chrono::milliseconds(1200);
  client.total_timeout = std::chrono::seconds(30);
  HttpRequest request;
  request.method = "POST";
  request.url = chat_completions_url(base_url);
  request.headers = {{"Content-Type", "application/json"}, {"x-openclaw-agent-id", agent_id}};
  // A blank or all-space token sends no Authorization header at all.
  if (!trim(token).empty()) request.headers.emplace_back("Authorization", "Bearer " + trim(token));
  const nlohmann::json body = {{"model", "openclaw:" + agent_id},
                               {"messages",
                                {{{"role", "system"}, {"content", system_prompt}},
                                 {{"role", "user"}, {"content", user_prompt}}}},
                               {"stream", false}};
  // The replace handler turns invalid UTF-8 in the prompts into replacement characters instead of
  // throwing while serialising.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto response = http_fetch(client, request);
  if (!response) return fail("OpenClaw HTTP request failed: " + response.error());
  // The body is made valid UTF-8 before it is used, both in error messages and in parsing.
  const std::string text = to_valid_utf8(response->body);
  if (!response->success()) return fail("OpenClaw HTTP " + std::to_string(response->status) + ": " + trim(text));
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return fail(std::string("Invalid OpenClaw JSON response: ") + e.what());
  }
  // A response that parses but carries no reply text is still reported as a failure.
  auto reply = extract_chat_reply_text(parsed);
  if (!reply) return fail("OpenClaw HTTP returned empty reply");
  return *reply;
}

}  // namespace kh

// The remote agent's modes: the built-in catalogue merged with the cloud's, and whether the
// cloud's Agora/TEN realtime voice is configured.
#include <fmt/core.h>

#include "state/app_state.h"
#include "cloud/conventions.h"
#include "cloud_services/remote_agent.h"
#include "core/json_limits.h"
#include "core/text.h"

namespace kh {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The four modes the hub offers without the cloud. Each entry fills RemoteAgentMode in declaration
// order: id, title, description, badge, credits_cost, examples, supports_agora, dual_voice,
// available. remote_intercom is the only one without Agora support, and dual_host_podcast is the
// only dual-voice one.
std::vector<RemoteAgentMode> builtin_modes() {
  return {
      {"cloud_sandbox_agent", "Cloud Daily Briefing Agent",
       "Runs autonomous web digest, GitHub trending & market tools in the cloud and speaks the brief.",
       "Briefing Tools", 5,
       {"Summarize today's GitHub Trending projects in AI and in Rust, then push a short brief to my desk clock.",
        "Check crypto & AI hardware market pulse with 3 actionable takeaways.",
        "Digest top Hacker News engineering threads from the last 12 hours."},
       true, false, true},
      {"dual_host_podcast", "Dual-Host Live Podcast",
       "Generates a lively multi-turn Deva <-> Dr.Quack two-host dialogue with sequential stereo voice playback.",
       "Deva <-> Dr.Quack", 8,
       {"Debate ESP32-S3 vs RISC-V edge chips for open-source desk AI companions.",
        "Host a 4-turn morning briefing on local-first AI agents and WebRTC voice.",
        "Explain why dual-mic hardware AEC transforms voice UX in noisy rooms."},
       true, true, true},
      {"realtime_interview_tutor", "Interview & Speaking Tutor",
       "Scores fluency, clarity, and technical depth with an actionable coaching tip and voiced feedback.",
       "Rubric + Coaching", 5,
       {"Evaluate my answer: To avoid OTA bricking on dual-bank ESP32 flash, I verify image headers and arm an RTC "
        "watchdog before flipping otadata.",
        "Mock interview me on designing a low-latency WebSocket + WebRTC voice gateway.",
        "Polish my 45-second English elevator pitch for an open hardware kickstarter."},
       true, false, true},
      {"remote_intercom", "AI Voice Remote Intercom",
       "Delivers a crisp AI-voiced message across the network to your target desk clock and desktop speaker.",
       "Cross-Net Push", 2,
       {"Dinner is ready downstairs! Wrap up your commit and come eat.",
        "Production build succeeded and all 48 tests passed \u2014 ready to review.",
        "Take a 5-minute hydration and stretch break away from the monitor."},
       false, false, true},
  };
}

// Reads one cloud catalogue entry, or nullopt when the entry is not an object or its id is missing
// or blank. Each field comes from the first cloud key present. When that is absent it comes from
// the built-in mode of the same id, and otherwise from a fixed default.
std::optional<RemoteAgentMode> read_cloud_mode(const Json& item, const std::vector<RemoteAgentMode>& builtin) {
  auto raw_id = first_string_field(item, {"id", "mode", "key"});
  if (!item.is_object() || !raw_id || trim(*raw_id).empty()) return std::nullopt;
  const RemoteAgentMode* match = nullptr;
  // The id is compared as received, while the stored id is trimmed.
  for (const auto& mode : builtin)
    if (mode.id == *raw_id) match = &mode;
  RemoteAgentMode m;
  m.id = trim(*raw_id);
  // A cloud mode with no title and no built-in twin shows its raw id as the title.
  m.title = first_string_field(item, {"title", "name", "label"}).value_or(match ? match->title : *raw_id);
  m.description = first_string_field(item, {"description", "desc", "summary"}).value_or(match ? match->description : "");
  m.badge = json_string_field(item, "badge").value_or(match ? match->badge : "");
  const Json* examples = nullptr;
  // The first key that exists at all is the one used. A non-array under "examples" therefore hides
  // an array under "presets", and the built-in examples then fill in.
  for (const char* key : {"examples", "sample_prompts", "presets"})
    if (!examples) examples = json_member(item, key);
  if (examples != nullptr && examples->is_array())
    for (const Json& e : *examples)
      if (e.is_string() && !trim(e.get<std::string>()).empty()) m.examples.push_back(trim(e.get<std::string>()));
  // The cloud's examples replace the built-in ones only when at least one non-blank string
  // survives.
  if (m.examples.empty() && match) m.examples = match->examples;
  std::optional<std::int64_t> cost;
  for (const char* key : {"credits_cost", "estimated_credits", "credits", "cost_credits"})
    if (!cost) cost = json_i64_field(item, key);
  // An unknown mode with no cost under any of the four keys costs 5.
  m.credits_cost = cost.value_or(match ? match->credits_cost : 5);
  auto agora = json_bool_field(item, "supports_agora");
  if (!agora) agora = json_bool_field(item, "realtime_ready");
  // "realtime_ready" is consulted only when "supports_agora" gives nothing. A new mode with
  // neither key counts as supporting Agora.
  m.supports_agora = agora.value_or(match ? match->supports_agora : true);
  m.dual_voice = json_bool_field(item, "dual_voice").value_or(match ? match->dual_voice : false);
  // "available" wins when it reads as a bool. Otherwise a present "enabled" decides, and an
  // "enabled" that is not a bool counts as true. Without either key the mode is available.
  if (auto available = json_bool_field(item, "available")) m.available = *available;
  else if (json_member(item, "enabled") != nullptr) m.available = json_bool_field(item, "enabled").value_or(true);
  else m.available = true;
  return m;
}

}  // namespace

// Used both as the base that cloud data is merged onto and as the reply on every failure.
// agora_configured stays false and the provider stays "edge-do-fallback" from the struct defaults.
RemoteAgentModesReply builtin_remote_agent_modes(bool from_cloud, std::optional<std::string> error) {
  RemoteAgentModesReply reply;
  reply.from_cloud = from_cloud;
  reply.modes = builtin_modes();
  reply.error = std::move(error);
  return reply;
}

RemoteAgentModesReply read_remote_agent_modes(const Json& root) {
  // from_cloud is true here, so a successful reply that carries no usable list still reports
  // from_cloud with only the built-in modes.
  RemoteAgentModesReply reply = builtin_remote_agent_modes(true, std::nullopt);
  // The list is looked for in this order: "modes", then "data.modes", then "items", then the root
  // itself when it is an array.
  const Json* list = json_member(root, "modes");
  if (list == nullptr) {
    const Json* data = json_member(root, "data");
    if (data != nullptr && data->is_object()) list = json_member(*data, "modes");
  }
  if (list == nullptr) list = json_member(root, "items");
  if (list == nullptr && root.is_array()) list = &root;

  std::vector<RemoteAgentMode> cloud;
  if (list != nullptr && list->is_array())
    for (const Json& item : *list)
      if (auto mode = read_cloud_mode(item, reply.modes)) cloud.push_back(std::move(*mode));
  // Cloud modes come first in the cloud's order, followed by the built-ins whose id the cloud did
  // not list. For example, a cloud list of remote_intercom and x yields remote_intercom, x,
  // cloud_sandbox_agent, dual_host_podcast, realtime_interview_tutor.
  if (!cloud.empty()) {
    std::vector<RemoteAgentMode> merged = cloud;
    for (const auto& b : reply.modes) {
      bool listed = false;
      for (const auto& c : cloud) listed = listed || c.id == b.id;
      if (!listed) merged.push_back(b);
    }
    reply.modes = std::move(merged);
  }

  // An array root carries no Agora fields, so those keep their defaults of false and
  // "edge-do-fallback".
  if (root.is_object()) {
    const Json* agora = json_member(root, "agora");
    const Json* realtime = json_member(root, "realtime");
    // "configured" is taken from the first of five places that yields a bool: agora_configured,
    // agora_ready, agora.configured, agora.enabled, realtime.agora_configured. It is false if none
    // of them does.
    std::optional<bool> configured = json_bool_field(root, "agora_configured");
    if (!configured) configured = json_bool_field(root, "agora_ready");
    if (!configured && agora) configured = json_bool_field(*agora, "configured");
    if (!configured && agora) configured = json_bool_field(*agora, "enabled");
    if (!configured && realtime) configured = json_bool_field(*realtime, "agora_configured");
    reply.agora_configured = configured.value_or(false);
    std::optional<std::string> provider = json_string_field(root, "agora_provider");
    if (!provider && agora) provider = json_string_field(*agora, "provider");
    if (!provider) provider = json_string_field(root, "active_rtc_provider");
    // With no provider named, the default follows the configured flag: "agora-parley" when
    // configured, "edge-do-fallback" otherwise.
    reply.agora_provider = provider.value_or(reply.agora_configured ? "agora-parley" : "edge-do-fallback");
  }
  return reply;
}

// Writes every mode with all nine fields. An absent error is written as JSON null, so the key is
// always present.
OJson remote_agent_modes_json(const RemoteAgentModesReply& reply) {
  OJson modes = OJson::array();
  for (const auto& m : reply.modes)
    modes.push_back(OJson{{"id", m.id},
                          {"title", m.title},
                          {"description", m.description},
                          {"badge", m.badge},
                          {"credits_cost", m.credits_cost},
                          {"examples", m.examples},
                          {"supports_agora", m.supports_agora},
                          {"dual_voice", m.dual_voice},
                          {"available", m.available}});
  return OJson{{"ok", reply.ok},
               {"from_cloud", reply.from_cloud},
               {"agora_configured", reply.agora_configured},
               {"agora_provider", reply.agora_provider},
               {"modes", std::move(modes)},
               {"error", reply.error ? OJson(*reply.error) : OJson(nullptr)}};
}

RemoteAgentModesReply fetch_remote_agent_modes(AppState& state) {
  // If the settings cannot be read, the default base URL is used and the request goes out without
  // a token.
  std::string base = kDefaultCloudBaseUrl;
  std::string token;
  if (auto settings = state.settings.read()) {
    base = settings->cloud_base_url;
    token = trim(settings->cloud_api_token);
  }
  base = normalize_cloud_base_url(base);
  auto client = build_cloud_http_client();
  // Every failure path returns the built-in catalogue with from_cloud false and the failure text
  // in error, so callers always get a usable list.
  if (!client) return builtin_remote_agent_modes(false, client.error());
  HttpRequest request;
  request.url = base + "/api/v1/remote-agent/modes";
  // A blank token sends the request without an Authorization header rather than skipping it.
  if (!token.empty()) request.headers.emplace_back("Authorization", cloud_bearer(token));
  // A body that broke off after its status reads as empty: the status is the error.
  auto sent = cloud_send_tolerant(*client, request, kCloudReplyLimit);
  if (auto* error = std::get_if<HttpError>(&sent)) {
    // An oversized body keeps its own message; other transport failures get the "Remote agent
    // modes unavailable" prefix.
    if (error->kind == HttpFailure::body_too_large) return builtin_remote_agent_modes(false, error->message);
    return builtin_remote_agent_modes(false, fmt::format("Remote agent modes unavailable: {}", error->message));
  }
  const auto& response = std::get<HttpResponse>(sent);
  std::string text = cloud_body_text(response);
  // A non-2xx status is turned into text by cloud_error_text from the status and whatever body
  // arrived.
  if (!response.success())
    return builtin_remote_agent_modes(false, cloud_error_text(static_cast<std::uint16_t>(response.status), text));
  Json root;
  try {
    // A 2xx body that is not JSON also falls back to the built-ins, with the parser's message.
    root = parse_outside_json(text);
  } catch (const Json::exception& e) {
    return builtin_remote_agent_modes(false, fmt::format("JSON parse error: {}", e.what()));
  }
  return read_remote_agent_modes(root);
}

}  // namespace kh

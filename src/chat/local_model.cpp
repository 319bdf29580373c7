/*
 * Talks to a local model server over HTTP and refuses any endpoint that is not on a loopback host.
 * A setting is first normalized to an ".../api/" base URL. The "tags" listing is then filtered to
 * models that run on this machine, sorted and deduplicated, and pick_local_model chooses one from
 * that list. Chat requests and the status panel's capability check and test prompt all go through
 * build_local_model_client, which turns off proxies and redirects. Every failure is reduced to a
 * fixed message or a status code rather than the server's own text.
 */
#include "chat/local_model.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url.hpp>
#include <chrono>

#include "core/json_limits.h"
#include "core/settings.h"
#include "core/text.h"
#include "speech/speakable_text.h"
#include "core/json_record.h"

namespace kh {
namespace {

using namespace std::chrono_literals;

// When this name is configured but not installed, pick_local_model falls back to the only
// installed model, if there is exactly one.
constexpr const char* kDefaultLocalModel = "qwen2.5:7b";

// ASCII only; other bytes pass through unchanged, which is enough for schemes and the "localhost"
// host name.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_suffix(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A positive JSON integer ("size" of an installed model).
bool positive_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
  return false;
}

bool non_empty_string(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The name an entry of the tags list contributes: only models that run on this machine.
std::optional<std::string> local_model_name_from_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto name = entry.find("name");
  if (name == entry.end() || !name->is_string()) return std::nullopt;
  // Entries naming a remote host or remote model are proxies for models elsewhere, so they are
  // dropped even when they have a size.
  if (non_empty_string(entry, "remote_host") || non_empty_string(entry, "remote_model")) return std::nullopt;
  auto size = entry.find("size");
  // A missing, zero, negative or fractional size also drops the entry.
  if (size == entry.end() || !positive_integer(*size)) return std::nullopt;
  const auto& text = name->get_ref<const std::string&>();
  // Names ending in ":cloud" or "-cloud" are excluded by name, whatever their other fields say.
  if (has_suffix(text, ":cloud") || has_suffix(text, "-cloud")) return std::nullopt;
  return text;
}

Result<std::string> chat_with_deadline(const LocalModelTarget& target, const nlohmann::json& messages,
                                       std::chrono::milliseconds total) {
  // The base URL already ends in "/api/", so this gives ".../api/chat".
  std::string url = target.base_url + "chat";
  HttpClientConfig client = build_local_model_client(total);
  // With stream false the server answers with one JSON object; num_ctx 1024 and num_predict 120
  // keep the context and the reply small.
  nlohmann::json body = {{"model", target.model},
                         {"messages", messages},
                         {"stream", false},
                         {"options", {{"num_ctx", 1024}, {"num_predict", 120}}}};
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json_record::dump_compact(body);
  auto sent = http_send(client, request);
  if (std::holds_alternative<HttpError>(sent)) return fail("The local chat model did not respond");
  const auto& response = std::get<HttpResponse>(sent);
  if (response.status >= 400 && response.status <= 599) return fail("The local chat model rejected this request");
  auto json = parse_outside_json(response.body, nullptr, false);
  if (json.is_discarded()) return fail("Invalid local chat response");
  const nlohmann::json::json_pointer pointer("/message/content");
  if (!json.contains(pointer) || !json.at(pointer).is_string()) {
    return fail("The local model returned no speakable reply");
  }
  // Shapes the reply for speech and caps it at 100 characters; a reply that becomes empty after
  // shaping counts as no reply.
  std::string reply = make_speakable_text(json.at(pointer).get<std::string>(), 100);
  if (reply.empty()) return fail("The local model returned no speakable reply");
  return reply;
}

}  // namespace

HttpClientConfig build_local_model_client(std::chrono::milliseconds total) {
  HttpClientConfig client;
  client.connect_timeout = 500ms;
  client.total_timeout = total;
  client.follow_redirects = false;
  client.use_proxy = false;
  return client;
}

std::optional<std::string> normalize_local_model_endpoint(const std::string& setting) {
  std::string text = trim(setting);
  // Only an absolute URI is accepted, so a bare "localhost:11434" with no scheme is refused.
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  std::string scheme = lower(u.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // User info, a query, a fragment or a missing authority each refuse the endpoint.
  if (u.has_userinfo() || u.has_query() || u.has_fragment() || !u.has_authority()) return std::nullopt;
  std::string host;
  switch (u.host_type()) {
    case boost::urls::host_type::name: {
      std::string name = lower(u.encoded_host().decode());
      if (name != "localhost") return std::nullopt;
      host = "127.0.0.1";
      break;
    }
    case boost::urls::host_type::ipv4: {
      // Any 127.x.x.x address is accepted and kept as written; other IPv4 hosts are refused.
      if (u.host_ipv4_address().to_bytes()[0] != 127) return std::nullopt;
      host = u.host_ipv4_address().to_string();
      break;
    }
    case boost::urls::host_type::ipv6: {
      // Only ::1 passes, and it is always rewritten to "[::1]".
      if (u.host_ipv6_address() != boost::urls::ipv6_address::loopback()) return std::nullopt;
      host = "[::1]";
      break;
    }
    default:
      return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  std::string port;
  if (u.has_port()) {
    if (u.port().empty()) return std::nullopt;
    if (u.port_number() == 0 && u.port() != "0") return std::nullopt;  // out of range
    port = ":" + std::string(u.port());
  }
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (has_suffix(path, "/v1")) path.resize(path.size() - 3);
  return scheme + "://" + host + port + path + "/api/";
}

std::variant<LocalModelListing, std::string> probe_local_model_server(const DesktopSettings& settings) {
  auto base = normalize_local_model_endpoint(settings.ollama_base_url);
  if (!base) return std::string("invalid_endpoint");
  HttpRequest request;
  // A listing request bounded at 1.4 s in total; transport errors, 4xx or 5xx statuses, bad JSON
  // and a missing "models" array all report "offline".
  request.url = *base + "tags";
  auto sent = http_send(build_local_model_client(1400ms), request);
  if (std::holds_alternative<HttpError>(sent)) return std::string("offline");
  const auto& response = std::get<HttpResponse>(sent);
  if (response.status >= 400 && response.status <= 599) return std::string("offline");
  auto json = parse_outside_json(response.body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::string("offline");
  auto list = json.find("models");
  if (list == json.end() || !list->is_array()) return std::string("offline");
  LocalModelListing listing{*base, {}};
  for (const auto& entry : *list) {
    if (auto name = local_model_name_from_entry(entry)) listing.models.push_back(std::move(*name));
  }
  // Sorting first lets unique remove every duplicate, not only adjacent ones.
  std::sort(listing.models.begin(), listing.models.end());
  listing.models.erase(std::unique(listing.models.begin(), listing.models.end()), listing.models.end());
  return listing;
}

std::optional<std::string> pick_local_model(const std::string& configured, const std::vector<std::string>& models) {
  std::string name = trim(configured);
  if (std::find(models.begin(), models.end(), name) != models.end()) return name;
  // Example: configured "" with the single model "llama3:8b" gives "llama3:8b"; with two models
  // installed it gives nothing.
  if ((name.empty() || name == kDefaultLocalModel) && models.size() == 1) return models.front();
  return std::nullopt;
}

std::optional<LocalModelTarget> resolve_local_model(const DesktopSettings& settings) {
  auto probe = probe_local_model_server(settings);
  auto* listing = std::get_if<LocalModelListing>(&probe);
  if (listing == nullptr) return std::nullopt;
  auto model = pick_local_model(settings.ollama_model, listing->models);
  if (!model) return std::nullopt;
  return LocalModelTarget{listing->base_url, *model};
}

Result<std::string> local_model_chat(const LocalModelTarget& target, const nlohmann::json& messages) {
  return chat_with_deadline(target, messages, 65s);
}

// The settings are taken by value, so the endpoint and model overrides never reach the caller's
// copy.
nlohmann::ordered_json local_model_status(DesktopSettings settings, const std::optional<std::string>& endpoint,
                                          const std::optional<std::string>& model, bool test) {
  if (endpoint) settings.ollama_base_url = *endpoint;
  if (model) settings.ollama_model = *model;
  auto probe = probe_local_model_server(settings);
  if (auto* code = std::get_if<std::string>(&probe)) {
    return nlohmann::ordered_json{{"models", nlohmann::ordered_json::array()}, {"status", *code}};
  }
  const auto& listing = std::get<LocalModelListing>(probe);
  auto chosen = pick_local_model(settings.ollama_model, listing.models);
  if (!chosen) return nlohmann::ordered_json{{"models", listing.models}, {"status", "not_configured"}};

  // Only a model that says it cannot complete text is refused; any doubt counts as capable.
  HttpRequest show;
  show.method = "POST";
  show.url = listing.base_url + "show";
  show.headers = {{"Content-Type", "application/json"}};
  show.body = json_record::dump_compact(nlohmann::json{{"model", *chosen}});
  // The capability check has 800 ms; a transport error, bad JSON or no "capabilities" array all
  // leave the model counted as capable.
  auto shown = http_send(build_local_model_client(800ms), show);
  if (auto* response = std::get_if<HttpResponse>(&shown)) {
    auto json = parse_outside_json(response->body, nullptr, false);
    if (json.is_object()) {
      auto caps = json.find("capabilities");
      if (caps != json.end() && caps->is_array()) {
        bool completion = std::any_of(caps->begin(), caps->end(),
                                      [](const nlohmann::json& c) { return c.is_string() && c == "completion"; });
        if (!completion) {
          return nlohmann::ordered_json{{"model", *chosen}, {"models", listing.models}, {"status", "not_configured"}};
        }
      }
    }
  }

  std::string state = "ready";
  if (test) {
    nlohmann::json messages = nlohmann::json::array({{{"content", "Reply with one word: ready."}, {"role", "user"}}});
    // The test reply goes through the same speech shaping, so only a failure or an empty shaped
    // reply marks "test_failed".
    auto reply = chat_with_deadline({listing.base_url, *chosen}, messages, 18s);
    if (!reply) state = "test_failed";
  }
  return nlohmann::ordered_json{{"model", *chosen}, {"models", listing.models}, {"status", state}};
}

}  // namespace kh

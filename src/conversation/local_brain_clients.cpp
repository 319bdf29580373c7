/*
 * Holds the clients for the local brains. It finds the command-line program, reads its config
 * file, and resolves the gateway URL and token from the settings and that discovery. It builds
 * chat completions calls for the gateway and the model server. Each call is built as a
 * BrainChatCall and sent with http_send, and brain_chat_answer turns the reply into text through
 * extract_brain_reply_text. The command-line path runs the program as a child and reads its output
 * with openclaw_cli_reply, which falls back to the same extraction.
 */
#include "conversation/local_brain_clients.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/cli_discovery.h"
#include "core/json_limits.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "net/http_client.h"
#include "platform/child_process.h"
#include "core/json_record.h"

namespace kh {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Accepts one optional "+" and then one to five digits up to 65535. "+8080" gives 8080, "0" gives
// 0, and "65536", "-1" and "80a" give nothing.
std::optional<std::uint16_t> port_from_text(const std::string& raw) {
  std::string text = trim(raw);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Strings go through port_from_text, and integers in 0..65535 are kept; floats, negatives and
// other types give nothing.
std::optional<std::uint16_t> port_from_json(const nlohmann::json& value) {
  if (value.is_string()) return port_from_text(value.get<std::string>());
  if (value.is_number_unsigned() && value.get<std::uint64_t>() < 65536) {
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && n < 65536) return static_cast<std::uint16_t>(n);
  }
  return std::nullopt;
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Only absolute PATH folders count: an empty or relative entry would make the current folder
// decide which program runs.
std::vector<fs::path> openclaw_cli_candidates() {
  // The list order is the search order: PATH folders as listed, then the fixed install folders,
  // then the folders under the home directory.
  std::vector<fs::path> out;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream folders{std::string(path)};
    std::string folder;
    // PATH is split on ':'; an empty entry between two colons is skipped like any relative one.
    while (std::getline(folders, folder, ':')) {
      if (folder.empty() || folder.front() != '/') continue;
      out.push_back(fs::path(folder) / "openclaw");
    }
  }
  out.emplace_back("/opt/homebrew/bin/openclaw");
  out.emplace_back("/usr/local/bin/openclaw");
  fs::path home = home_dir();
  out.push_back(home / ".npm-global/bin/openclaw");
  out.push_back(home / ".local/bin/openclaw");
  out.push_back(home / ".volta/bin/openclaw");
  return out;
}

std::optional<std::string> usable_text(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = trim(value.get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

// A short 1.2 s connect timeout with a total set per call; no redirects are followed.
HttpClientConfig local_brain_client(std::chrono::milliseconds total) {
  HttpClientConfig client;
  client.connect_timeout = 1200ms;
  client.total_timeout = total;
  client.follow_redirects = false;
  client.use_proxy = false;  // every brain runs on this machine or the LAN
  return client;
}

nlohmann::json brain_chat_messages(const std::string& system_prompt, const std::string& user_prompt) {
  return nlohmann::json::array({{{"role", "system"}, {"content", system_prompt}},
                                {{"role", "user"}, {"content", user_prompt}}});
}

// One chat completions request; `who` names the service in the error texts, `empty_reply` is the
// text for an answer without a reply.
BrainChatCall chat_call(const std::string& who, const std::string& empty_reply, const std::string& base_url,
                        HttpHeaders headers, const nlohmann::json& body, std::chrono::milliseconds total) {
  BrainChatCall call;
  call.who = who;
  call.empty_reply = empty_reply;
  call.client = local_brain_client(total);
  call.request.method = "POST";
  call.request.url = openai_chat_completions_url(base_url);
  headers.emplace_back("Content-Type", "application/json");
  call.request.headers = std::move(headers);
  call.request.body = json_record::dump_compact(body);
  return call;
}

}  // namespace

fs::path openclaw_config_path() { return home_dir() / ".openclaw" / "openclaw.json"; }

// When asked, the program search takes the first candidate that is a regular file and passes
// trusted_script_path. The config is then read whole. An unreadable file or invalid JSON leaves
// config_found false; valid JSON sets it even when gateway, port or token are missing or of the
// wrong type.
OpenClawDiscovery discover_openclaw(const fs::path& config_path, bool find_cli) {
  OpenClawDiscovery found;
  found.config_path = config_path.string();
  if (find_cli) {
    for (const auto& candidate : openclaw_cli_candidates()) {
      if (!regular_file_at(candidate)) continue;
      // The resolved path is the one run, so that a link cannot be swapped after the check.
      if (auto trusted = trusted_script_path(candidate)) {
        found.cli_path = trusted->string();
        break;
      }
    }
  }
  std::ifstream file(config_path, std::ios::binary);
  if (!file) return found;
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return found;
  // Parsed without exceptions, so a bad document comes back discarded instead of throwing.
  auto root = parse_outside_json(text.str(), nullptr, false);
  if (root.is_discarded()) return found;
  found.config_found = true;
  if (!root.is_object()) return found;
  auto gateway = root.find("gateway");
  if (gateway == root.end() || !gateway->is_object()) return found;
  if (auto port = gateway->find("port"); port != gateway->end()) found.port = port_from_json(*port);
  auto auth = gateway->find("auth");
  if (auth != gateway->end() && auth->is_object()) {
    if (auto token = auth->find("token"); token != auth->end()) found.token = usable_text(*token);
  }
  return found;
}

OpenClawGateway resolve_openclaw_gateway(const DesktopSettings& settings, const OpenClawDiscovery& discovery) {
  OpenClawGateway gateway;
  std::string base = without_trailing_slashes(trim(settings.openclaw_base_url));
  if ((base.empty() || base == kDefaultOpenClawUrl) && discovery.port) {
    gateway.base_url = "http://127.0.0.1:" + std::to_string(*discovery.port);
  } else if (base.empty()) {
    gateway.base_url = kDefaultOpenClawUrl;
  } else {
    gateway.base_url = base;
  }
  std::string token = trim(settings.openclaw_api_token);
  gateway.token = !token.empty() ? token : discovery.token.value_or("");
  std::string agent = trim(settings.openclaw_agent_id);
  gateway.agent_id = agent.empty() ? "main" : agent;
  return gateway;
}

std::string ollama_endpoint(const std::string& setting) {
  std::string base = without_trailing_slashes(trim(setting));
  return base.empty() ? kDefaultOllamaUrl : base;
}

std::string openai_chat_completions_url(const std::string& base) {
  std::string url = without_trailing_slashes(trim(base));
  if (url.size() > 16 && ends_with(url, "/chat/completions")) return url;
  if (ends_with(url, "/v1")) return url + "/chat/completions";
  return url + "/v1/chat/completions";
}

// Tries, in order: choices[0].message.content; otherwise choices[0].text when the first choice has
// no message with content; then top-level output_text, reply, text, response and content; and last
// message.content. Only a string that trims to something counts.
std::optional<std::string> extract_brain_reply_text(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto choices = value.find("choices");
  if (choices != value.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
    const auto& first = choices->front();
    auto message = first.find("message");
    // A message whose content is unusable skips choices[0].text, and the search goes on to the
    // top-level keys.
    if (message != first.end() && message->is_object() && message->contains("content")) {
      if (auto text = usable_text(message->at("content"))) return text;
    } else if (auto text_member = first.find("text"); text_member != first.end()) {
      if (auto text = usable_text(*text_member)) return text;
    }
  }
  for (const char* key : {"output_text", "reply", "text", "response", "content"}) {
    auto member = value.find(key);
    if (member == value.end()) continue;
    if (auto text = usable_text(*member)) return text;
  }
  auto message = value.find("message");
  if (message != value.end() && message->is_object()) {
    if (auto content = message->find("content"); content != message->end()) return usable_text(*content);
  }
  return std::nullopt;
}

// Transport failures, non-success statuses and unparsable JSON each fail with the service name;
// the last two also carry the trimmed body. A parsed reply without usable text fails with the
// call's empty-reply text. The body is made valid UTF-8 before use.
Result<std::string> brain_chat_answer(const BrainChatCall& call, const std::variant<HttpResponse, HttpError>& sent) {
  if (auto* error = std::get_if<HttpError>(&sent)) {
    return fail(call.who + " HTTP request failed: " + error->message);
  }
  const auto& response = std::get<HttpResponse>(sent);
  std::string text = to_valid_utf8(response.body);
  if (!response.success()) {
    return fail(call.who + " HTTP " + std::to_string(response.status) + ": " + trim(text));
  }
  auto json = parse_outside_json(text, nullptr, false);
  if (json.is_discarded()) return fail("Invalid " + call.who + " JSON response: " + trim(text));
  if (auto reply = extract_brain_reply_text(json)) return *reply;
  return fail(call.empty_reply);
}

BrainChatCall openclaw_gateway_call(const std::string& base_url, const std::string& token, const std::string& agent_id,
                                    const std::string& system_prompt, const std::string& user_prompt) {
  // The agent id travels both as a header and in the model name "openclaw:<id>"; the bearer header
  // is sent only for a non-blank token.
  HttpHeaders headers{{"x-openclaw-agent-id", agent_id}};
  std::string bearer = trim(token);
  if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
  nlohmann::json body = {{"model", "openclaw:" + agent_id},
                         {"messages", brain_chat_messages(system_prompt, user_prompt)},
                         {"stream", false}};
  // The gateway gets 30 s in total, against 45 s for the model server.
  return chat_call("OpenClaw", "OpenClaw HTTP returned empty reply", trim(base_url), std::move(headers), body, 30s);
}

Result<std::string> openclaw_gateway_chat(const std::string& base_url, const std::string& token,
                                          const std::string& agent_id, const std::string& system_prompt,
                                          const std::string& user_prompt) {
  auto call = openclaw_gateway_call(base_url, token, agent_id, system_prompt, user_prompt);
  return brain_chat_answer(call, http_send(call.client, call.request));
}

BrainChatCall ollama_chat_call(const std::string& base_url, const std::string& model, const std::string& system_prompt,
                               const std::string& user_prompt) {
  std::string name = trim(model);
  // A blank model name falls back to the default model, and no headers beyond Content-Type are
  // sent.
  if (name.empty()) name = kDefaultOllamaModel;
  nlohmann::json body = {
      {"model", name}, {"messages", brain_chat_messages(system_prompt, user_prompt)}, {"stream", false}};
  return chat_call("Ollama", "Ollama returned empty reply", ollama_endpoint(base_url), {}, body, 45s);
}

Result<std::string> ollama_brain_chat(const std::string& base_url, const std::string& model,
                                      const std::string& system_prompt, const std::string& user_prompt) {
  auto call = ollama_chat_call(base_url, model, system_prompt, user_prompt);
  return brain_chat_answer(call, http_send(call.client, call.request));
}

// Output that is not JSON is taken as the reply itself. In JSON, a payloads array is looked for
// under "result" first, then at the root. The usable texts of its objects are joined with
// newlines, so payloads with texts "a" and "b" give "a" and "b" on two lines. Failing that, the
// generic reply extraction is tried.
Result<std::string> openclaw_cli_reply(const std::string& raw) {
  std::string out = trim(raw);
  if (out.empty()) return fail("openclaw CLI returned empty output");
  auto root = parse_outside_json(out, nullptr, false);
  if (root.is_discarded()) return out;
  std::vector<const nlohmann::json*> candidates;
  if (root.is_object()) {
    if (auto result = root.find("result"); result != root.end()) candidates.push_back(&*result);
  }
  candidates.push_back(&root);
  for (const auto* candidate : candidates) {
    if (!candidate->is_object()) continue;
    auto payloads = candidate->find("payloads");
    if (payloads == candidate->end() || !payloads->is_array()) continue;
    std::string joined;
    for (const auto& payload : *payloads) {
      if (!payload.is_object()) continue;
      auto text = payload.find("text");
      if (text == payload.end()) continue;
      auto usable = usable_text(*text);
      if (!usable) continue;
      if (!joined.empty()) joined += '\n';
      joined += *usable;
    }
    if (!joined.empty()) return joined;
  }
  if (auto reply = extract_brain_reply_text(root)) return *reply;
  return fail("openclaw CLI returned empty output");
}

Result<std::string> run_openclaw_cli(const std::string& cli_path, const std::string& prompt) {
  platform::ChildRun run;
  // One argument, so that a prompt starting with "--" is never read as an option.
  run.argv = {cli_path, "agent", "--message=" + prompt, "--json"};
  // The caller stops waiting after 28 s and leaves the program running; this only bounds how long
  // a hung program may hold its pipes.
  run.deadline = std::chrono::hours(1);
  // A launch failure and a non-zero exit both fail, the exit with its code and the trimmed
  // standard error; standard output goes to openclaw_cli_reply.
  auto ran = platform::run_child(run);
  if (!ran) return fail("Failed launching openclaw CLI: " + ran.error());
  if (ran->exit_code != 0) {
    return fail("openclaw CLI exited " + std::to_string(ran->exit_code) + ": " + trim(to_valid_utf8(ran->err)));
  }
  return openclaw_cli_reply(to_valid_utf8(ran->out));
}

}  // namespace kh

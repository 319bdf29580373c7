#pragma once
// The clients behind the local brains: OpenClaw (its configuration file, its gateway and its
// command line) and the OpenAI-compatible chat endpoint of an Ollama server. All block.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.h"
#include "net/http_client.h"

namespace kh {

struct DesktopSettings;

struct OpenClawDiscovery {
  std::string config_path;
  bool config_found = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
  std::optional<std::string> cli_path;
};

struct OpenClawGateway {
  std::string base_url;
  std::string token;
  std::string agent_id;
};

inline constexpr const char* kDefaultOpenClawUrl = "http://127.0.0.1:18789";
inline constexpr const char* kDefaultOllamaUrl = "http://127.0.0.1:11434";
inline constexpr const char* kDefaultOllamaModel = "qwen2.5:7b";

// "~/.openclaw/openclaw.json".
std::filesystem::path openclaw_config_path();

// Reads the configuration file; when `find_cli`, also looks for the "openclaw" program on PATH and
// in the usual install folders, taking only a program whose folders nobody else may write to.
OpenClawDiscovery discover_openclaw(const std::filesystem::path& config_path, bool find_cli);

OpenClawGateway resolve_openclaw_gateway(const DesktopSettings& settings, const OpenClawDiscovery& discovery);

// The setting trimmed and without trailing slashes; the default server when blank.
std::string ollama_endpoint(const std::string& setting);

// The chat completions URL of an OpenAI-compatible base URL.
std::string openai_chat_completions_url(const std::string& base);

// The reply text of a chat response, trimmed and not empty, from the usual places.
std::optional<std::string> extract_brain_reply_text(const nlohmann::json& value);

// One chat request of a brain, to be sent by http_send or asynchronously, and read by
// brain_chat_answer. `who` names the service in error texts.
struct BrainChatCall {
  std::string who, empty_reply;
  HttpClientConfig client;
  HttpRequest request;
};

BrainChatCall openclaw_gateway_call(const std::string& base_url, const std::string& token, const std::string& agent_id,
                                    const std::string& system_prompt, const std::string& user_prompt);
BrainChatCall ollama_chat_call(const std::string& base_url, const std::string& model, const std::string& system_prompt,
                               const std::string& user_prompt);
// The reply of a chat request's answer, or why there is none.
Result<std::string> brain_chat_answer(const BrainChatCall& call, const std::variant<HttpResponse, HttpError>& sent);

Result<std::string> openclaw_gateway_chat(const std::string& base_url, const std::string& token,
                                          const std::string& agent_id, const std::string& system_prompt,
                                          const std::string& user_prompt);

Result<std::string> ollama_brain_chat(const std::string& base_url, const std::string& model,
                                      const std::string& system_prompt, const std::string& user_prompt);

// Runs "openclaw agent --message=PROMPT --json" to its end and reads the reply from its output.
Result<std::string> run_openclaw_cli(const std::string& cli_path, const std::string& prompt);

// The reply of the command line's standard output (trimmed; JSON payload texts joined by a line
// feed, else the chat reply rules; plain text as it is).
Result<std::string> openclaw_cli_reply(const std::string& out);

}  // namespace kh

namespace kh {

struct LocalBrainReply;

// The brain chain with the command line's wait given (28 s in `ask_local_brain`).
LocalBrainReply ask_local_brain_waiting(const std::optional<std::string>& target, const std::string& prompt,
                                        const DesktopSettings& settings, bool allow_openclaw_cli,
                                        std::chrono::milliseconds cli_wait);

}  // namespace kh

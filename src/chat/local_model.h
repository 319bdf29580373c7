#pragma once
// The local model server (an Ollama HTTP API on this machine). Only loopback endpoints are ever
// contacted: any other host is refused before a connection is tried. Blocks.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "net/http_client.h"

namespace kh {

struct DesktopSettings;

struct LocalModelTarget {
  std::string base_url;  // ends in "/api/"
  std::string model;     // exactly as the server listed it
};

struct LocalModelListing {
  std::string base_url;
  std::vector<std::string> models;  // sorted by bytes, without duplicates
};

// No proxy, no redirects, 0.5 s to connect, `total` for the whole request.
HttpClientConfig build_local_model_client(std::chrono::milliseconds total);

// The server's ".../api/" base URL for a setting, or nothing for an endpoint that is not a plain
// http(s) URL on a loopback address.
std::optional<std::string> normalize_local_model_endpoint(const std::string& setting);

// The installed local models, or a status code: "invalid_endpoint" or "offline".
std::variant<LocalModelListing, std::string> probe_local_model_server(const DesktopSettings& settings);

// The configured name when installed; the only installed model when nothing or the default is
// configured; otherwise nothing.
std::optional<std::string> pick_local_model(const std::string& configured, const std::vector<std::string>& models);

std::optional<LocalModelTarget> resolve_local_model(const DesktopSettings& settings);

// One chat request; the reply shaped for speech (at most 100 characters).
Result<std::string> local_model_chat(const LocalModelTarget& target, const nlohmann::json& messages);

// The status object of the local model panel. `endpoint` and `model` override the settings for this
// call only; `test` sends one short prompt (bounded at 18 s).
nlohmann::ordered_json local_model_status(DesktopSettings settings, const std::optional<std::string>& endpoint,
                                          const std::optional<std::string>& model, bool test);

}  // namespace kh

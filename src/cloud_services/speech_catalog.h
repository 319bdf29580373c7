#pragma once
// The cloud speech catalogue: text-to-speech and recognition providers, cloud voices and the
// realtime transport, read leniently from the cloud and merged with a built-in catalogue so the
// front end always has a usable list.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kh {

struct AppState;

struct CloudSpeechProvider {
  std::string id;
  std::string name;
  std::string kind;
  bool enabled = true;
  std::string badge;
  std::string description;
};

struct CloudVoice {
  std::string id;
  std::string label;
  std::string locale;
  std::string provider_id;
  std::string gender;
};

struct CloudProviderCatalog {
  bool ok = true;
  bool from_cloud = false;
  std::string active_rtc_provider = "websocket";
  std::vector<CloudSpeechProvider> tts_providers;
  std::vector<CloudSpeechProvider> asr_providers;
  std::vector<CloudVoice> voices;
  std::optional<std::string> error;
};

CloudProviderCatalog builtin_cloud_providers(bool from_cloud, std::optional<std::string> error);
std::vector<CloudSpeechProvider> parse_cloud_provider(const nlohmann::json& entries, const std::string& default_kind);
void parse_cloud_voice(std::vector<CloudVoice>& list, const nlohmann::json& entry, const std::string& default_locale,
                       const std::string& default_provider);
// The catalogue read from a parsed cloud reply (from_cloud true, no error).
CloudProviderCatalog read_cloud_provider_catalog(const nlohmann::json& reply);

nlohmann::ordered_json cloud_provider_catalog_json(const CloudProviderCatalog& catalog);

// GET "/api/v1/cloud/providers" at the settings' cloud; never fails.
CloudProviderCatalog fetch_cloud_providers(AppState& state);

}  // namespace kh

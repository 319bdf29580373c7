#pragma once
// The cloud account as the front end sees it: the snapshot record, the readers of the cloud's
// replies, and the one fetch that reads, stores and publishes the account.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "state/cloud_state.h"

namespace kh {

struct AppState;

struct CloudUser {
  std::string id;
  std::string email;
  std::string display_name;
  std::int64_t credits_balance = 0;
};

struct CloudDevice {
  std::string id;
  std::string device_mac;
  std::string sku = "rz-40-smart-clock";
  std::string fw_variant;
  std::string fw_version;
  std::string nickname;
  std::string avatar_id = "deva";
  std::string system_prompt;
  std::string tts_voice = "auto";
  std::string language = "en";
  bool online = false;
  std::string last_seen_at;
  // The keys this cloud used for the prompt, voice and language, so an update writes them back
  // under the same names.
  std::string prompt_key = "system_prompt";
  std::string voice_key = "tts_voice";
  std::string lang_key = "language";
};

struct CloudCreditsSummary {
  std::int64_t balance = 0;
  std::string asr_rate_desc;
  std::string tts_rate_desc;
  std::optional<std::int64_t> total_earned;
  std::optional<std::int64_t> total_spent;
  nlohmann::json raw = nlohmann::json::object();
};

struct CloudAccountState {
  bool logged_in = false;
  std::string cloud_base_url;
  CloudAuthProviders providers;
  std::optional<CloudUser> user;
  std::vector<CloudDevice> devices;
  std::optional<CloudCreditsSummary> credits;
};

inline constexpr const char* kCloudAccountEvent = "glint://cloud-account";
inline constexpr const char* kCloudSessionExpiredText = "云端登录凭证已过期 (401)，请重新登录";

nlohmann::ordered_json cloud_user_json(const CloudUser& user);
nlohmann::ordered_json cloud_device_json(const CloudDevice& device);
nlohmann::ordered_json cloud_account_json(const CloudAccountState& account);
nlohmann::ordered_json auth_providers_json(const CloudAuthProviders& providers);

std::optional<CloudUser> parse_cloud_user(const nlohmann::json& value);
std::vector<CloudDevice> parse_cloud_devices(const nlohmann::json& value);
CloudDevice parse_cloud_device(const nlohmann::json& value);
CloudCreditsSummary parse_credits_summary(const nlohmann::json& value, std::int64_t fallback_balance);
// The methods read from one reply (the cache is not touched).
CloudAuthProviders read_auth_providers(const nlohmann::json& reply);

CloudAccountState signed_out_account(const std::string& base_url, const CloudAuthProviders& providers);
// What a sign-in answers when its follow-up fetch failed.
CloudAccountState cloud_account_fallback(const std::string& base_url, std::optional<CloudUser> user);

// Asks the cloud which sign-in methods it offers; the defaults when it cannot tell. A good answer
// goes into the process's cache.
CloudAuthProviders fetch_auth_providers(AppState& state, const std::string& base_url);
// The request alone, on a normalised base URL: nothing when the cloud gave no usable answer.
std::optional<CloudAuthProviders> request_auth_providers(const std::string& base_url);
void remember_auth_providers(AppState& state, const std::string& base_url, const CloudAuthProviders& providers);
// The cached methods of exactly this base URL, if any.
std::optional<CloudAuthProviders> cached_auth_providers(AppState& state, const std::string& base_url);

// The outcome of an account read. `expired` is set only for a real HTTP 401 on the user request:
// that alone means the stored sign-in is no longer accepted.
struct CloudAccountFetch {
  std::optional<CloudAccountState> account;
  std::string error;
  bool expired = false;
  // A sign-in or sign-out came in while the read ran: nothing was stored or sent.
  bool superseded = false;

  bool ok() const { return account.has_value(); }
};

// Reads sign-in methods, then user, devices and credits at once; stores e-mail, name and balance
// and sends "glint://settings" and "glint://cloud-account". A 401 clears the token and balance
// and sends only "glint://settings". Overtaken by a sign-in or sign-out, it stores and sends
// nothing and answers `superseded`. `session` is the value of the session counter when the caller
// read the token (the counter's value at the start of the read when absent): a command that spoke
// to the cloud first must pass the value it saw before that, or a sign-out made meanwhile is undone.
CloudAccountFetch fetch_cloud_account(AppState& state, const std::string& base_url, const std::string& token,
                                      std::optional<std::uint64_t> session = std::nullopt);

void emit_cloud_account(AppState& state, const CloudAccountState& account);

}  // namespace kh

/*
 * Reads a signed-in user's cloud account and turns it into the JSON event the desktop receives.
 * fetch_cloud_account first fetches the login providers, which are cached per base URL. With a
 * token, it then asks /api/auth/me on the calling thread while the device list and credits summary
 * are fetched in parallel. The parse functions accept several key spellings and fill defaults for
 * the rest. Settings are written only while the session counter still equals the value seen at the
 * start, so a sign-in or sign-out made meanwhile is not overwritten. A 401 clears the stored token
 * and bumps that counter.
 */
#include "cloud/account.h"

#include <fmt/core.h>

#include <future>

#include "state/app_state.h"
#include "cloud/conventions.h"
#include "core/json_limits.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "core/json_record.h"

namespace kh {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Descriptions used when the credits summary gives no rate text of its own.
constexpr const char* kDefaultAsrRate = "Cloud ASR: Pay-per-use credits (1\xE2\x80\x93" "2 credits per short clip)";
constexpr const char* kDefaultTtsRate = "Cloud Neural TTS: Metered per character with live balance";

// An absent total becomes JSON null rather than being left out.
OJson optional_json(const std::optional<std::int64_t>& value) { return value ? OJson(*value) : OJson(nullptr); }

// Keys are tried in the order given, and the first that json_string_field reads as text wins. When
// asked, the key that matched is written out, which is how the prompt, voice and language keys get
// recorded.
std::optional<std::string> first_text(const Json& value, std::initializer_list<const char*> keys,
                                      std::string* key_used = nullptr) {
  for (const char* key : keys) {
    if (auto text = json_string_field(value, key)) {
      if (key_used) *key_used = key;
      return text;
    }
  }
  return std::nullopt;
}

struct CloudReply {
  std::optional<HttpResponse> response;  // absent: no reply
  std::string transport_error;
  bool oversize = false;  // then transport_error is the whole text
};

// Only a transport failure leaves no response. An HTTP error status still counts as a response,
// and exceeding kCloudReplyLimit sets oversize so the caller can fail the whole read.
CloudReply cloud_get(const HttpClientConfig& client, const std::string& url, const std::string& token) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"Authorization", cloud_bearer(token)}};
  auto sent = cloud_send(client, request, kCloudReplyLimit);
  if (auto* error = std::get_if<HttpError>(&sent))
    return {std::nullopt, error->message, error->kind == HttpFailure::body_too_large};
  return {std::get<HttpResponse>(std::move(sent)), {}};
}

// Gives nothing for a missing response, a failing status, or a body that parses to a discarded
// value.
std::optional<Json> json_body(const CloudReply& reply) {
  if (!reply.response || !reply.response->success()) return std::nullopt;
  Json value = parse_outside_json(cloud_body_text(*reply.response), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

OJson cloud_user_json(const CloudUser& user) {
  return OJson{{"id", user.id},
               {"email", user.email},
               {"display_name", user.display_name},
               {"credits_balance", user.credits_balance}};
}

OJson cloud_device_json(const CloudDevice& d) {
  return OJson{{"id", d.id},
               {"device_mac", d.device_mac},
               {"sku", d.sku},
               {"fw_variant", d.fw_variant},
               {"fw_version", d.fw_version},
               {"nickname", d.nickname},
               {"avatar_id", d.avatar_id},
               {"system_prompt", d.system_prompt},
               {"tts_voice", d.tts_voice},
               {"language", d.language},
               {"online", d.online},
               {"last_seen_at", d.last_seen_at},
               {"prompt_key", d.prompt_key},
               {"voice_key", d.voice_key},
               {"lang_key", d.lang_key}};
}

OJson auth_providers_json(const CloudAuthProviders& p) {
  return OJson{{"email_password", p.email_password},
               {"email_otp", p.email_otp},
               {"google_oauth", p.google_oauth},
               {"demo_login", p.demo_login},
               {"demo_email", p.demo_email ? OJson(*p.demo_email) : OJson(nullptr)}};
}

// credits stays null when no summary was read. raw is serialized compactly and reparsed to become
// an ordered_json value.
OJson cloud_account_json(const CloudAccountState& account) {
  OJson devices = OJson::array();
  for (const auto& device : account.devices) devices.push_back(cloud_device_json(device));
  OJson credits = nullptr;
  if (account.credits) {
    const auto& c = *account.credits;
    credits = OJson{{"balance", c.balance},
                    {"asr_rate_desc", c.asr_rate_desc},
                    {"tts_rate_desc", c.tts_rate_desc},
                    {"total_earned", optional_json(c.total_earned)},
                    {"total_spent", optional_json(c.total_spent)},
                    {"raw", OJson::parse(json_record::dump_compact(c.raw))}};
  }
  return OJson{{"logged_in", account.logged_in},
               {"cloud_base_url", account.cloud_base_url},
               {"providers", auth_providers_json(account.providers)},
               {"user", account.user ? cloud_user_json(*account.user) : OJson(nullptr)},
               {"devices", devices},
               {"credits", credits}};
}

std::optional<CloudUser> parse_cloud_user(const Json& value) {
  // Accepts either {"user": {...}} or the user object itself.
  const Json& user = value.is_object() && value.contains("user") ? value["user"] : value;
  CloudUser out;
  out.email = json_string_field(user, "email").value_or("");
  out.id = json_string_field(user, "id").value_or("");
  // A user needs an email or an id; without both, fetch_cloud_account still marks the account
  // logged in, but with no user.
  if (out.email.empty() && out.id.empty()) return std::nullopt;
  out.display_name = first_text(user, {"display_name", "name"}).value_or("");
  out.credits_balance = first_i64_field(user, {"credits_balance", "credits", "balance"}).value_or(0);
  return out;
}

// The list is taken from "devices", then "data", then a top-level array. Any other shape gives an
// empty vector.
std::vector<CloudDevice> parse_cloud_devices(const Json& value) {
  const Json* list = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("devices"); it != value.end() && it->is_array()) list = &*it;
    else if (auto data = value.find("data"); data != value.end() && data->is_array()) list = &*data;
  } else if (value.is_array()) {
    list = &value;
  }
  std::vector<CloudDevice> out;
  if (list)
    for (const auto& element : *list) out.push_back(parse_cloud_device(element));
  return out;
}

CloudDevice parse_cloud_device(const Json& value) {
  CloudDevice d;
  // value_or with the current field keeps CloudDevice's default whenever no listed key holds text.
  d.id = first_text(value, {"id"}).value_or(d.id);
  d.device_mac = first_text(value, {"device_mac", "mac"}).value_or(d.device_mac);
  d.sku = first_text(value, {"sku"}).value_or(d.sku);
  d.fw_variant = first_text(value, {"fw_variant"}).value_or(d.fw_variant);
  d.fw_version = first_text(value, {"fw_version"}).value_or(d.fw_version);
  d.nickname = first_text(value, {"nickname", "name"}).value_or(d.nickname);
  d.avatar_id = first_text(value, {"avatar_id"}).value_or(d.avatar_id);
  // The matched alias goes into prompt_key, voice_key or lang_key only when one is found;
  // cloud_device_json sends these keys along with the values.
  d.system_prompt = first_text(value, {"system_prompt", "persona", "prompt"}, &d.prompt_key).value_or(d.system_prompt);
  d.tts_voice = first_text(value, {"tts_voice", "voice"}, &d.voice_key).value_or(d.tts_voice);
  d.language = first_text(value, {"language", "lang"}, &d.lang_key).value_or(d.language);
  // A boolean "online" wins. Otherwise a "status" string equal to "online", ignoring ASCII case,
  // counts. A non-object keeps the default.
  if (auto online = json_bool_field(value, "online")) {
    d.online = *online;
  } else if (value.is_object()) {
    auto status = value.find("status");
    d.online = status != value.end() && status->is_string() && ascii_lower(status->get<std::string>()) == "online";
  }
  d.last_seen_at = first_text(value, {"last_seen_at", "updated_at"}).value_or(d.last_seen_at);
  return d;
}

CloudCreditsSummary parse_credits_summary(const Json& value, std::int64_t fallback_balance) {
  const Json& summary = value.is_object() && value.contains("summary") ? value["summary"] : value;
  CloudCreditsSummary c;
  // The summary may sit under "summary" or at the top level. For example, {"summary": {"credits":
  // 55}} gives a balance of 55, and an empty object gives fallback_balance with both default rate
  // texts.
  c.balance = first_i64_field(summary, {"balance", "credits_balance", "credits"}).value_or(fallback_balance);
  c.asr_rate_desc = first_text(summary, {"asr_rate_desc", "asr_pricing"}).value_or(kDefaultAsrRate);
  c.tts_rate_desc = first_text(summary, {"tts_rate_desc", "tts_pricing"}).value_or(kDefaultTtsRate);
  c.total_earned = first_i64_field(summary, {"total_earned", "earned_total"});
  c.total_spent = first_i64_field(summary, {"total_spent", "spent_total"});
  // raw keeps the whole reply, wrapper included, not just the summary.
  c.raw = value;
  return c;
}

CloudAuthProviders read_auth_providers(const Json& reply) {
  const Json& methods = reply.is_object() && reply.contains("providers") ? reply["providers"] : reply;
  CloudAuthProviders p;
  // For each login method, the camelCase key is checked before the snake_case one, and a method
  // named by neither is taken as available.
  auto flag = [&](const char* camel, const char* snake) {
    if (auto v = json_bool_field(methods, camel)) return *v;
    if (auto v = json_bool_field(methods, snake)) return *v;
    return true;
  };
  // When the providers value is not an object, the three login flags keep CloudAuthProviders'
  // defaults.
  if (methods.is_object()) {
    p.email_password = flag("emailPassword", "email_password");
    p.email_otp = flag("emailOtp", "email_otp");
    p.google_oauth = flag("googleOAuth", "google_oauth");
  }
  std::optional<bool> demo;
  // The demo flag and demo email are looked up in the providers object first, then at the top
  // level of the reply. For example, {"providers": {"emailOtp": false}, "demo_login": true} gives
  // email_otp false, the other two methods true, and demo_login true.
  for (const Json* where : {&methods, &reply})
    for (const char* key : {"demoLogin", "demo_login"})
      if (!demo) demo = json_bool_field(*where, key);
  p.demo_login = demo.value_or(false);
  std::optional<std::string> email;
  for (const Json* where : {&methods, &reply})
    if (!email) email = first_text(*where, {"demoEmail", "demo_email"});
  // A blank demo email is left unset; any other is stored trimmed.
  if (email && !trim(*email).empty()) p.demo_email = trim(*email);
  return p;
}

CloudAccountState signed_out_account(const std::string& base_url, const CloudAuthProviders& providers) {
  CloudAccountState account;
  account.cloud_base_url = base_url;
  account.providers = providers;
  return account;
}

// Logged in, possibly with no user, and with no devices or credits.
CloudAccountState cloud_account_fallback(const std::string& base_url, std::optional<CloudUser> user) {
  CloudAccountState account;
  account.logged_in = true;
  account.cloud_base_url = base_url;
  account.user = std::move(user);
  return account;
}

// Any failure — no client, transport error, failing status or unparseable body — gives nullopt.
std::optional<CloudAuthProviders> request_auth_providers(const std::string& base) {
  auto client = build_cloud_http_client();
  if (!client) return std::nullopt;
  HttpRequest request;
  request.url = base + "/api/auth/providers";
  auto reply = cloud_fetch(*client, request, kCloudReplyLimit, "");
  if (!reply || !reply->success()) return std::nullopt;
  Json value = parse_outside_json(cloud_body_text(*reply), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return read_auth_providers(value);
}

void remember_auth_providers(AppState& state, const std::string& base, const CloudAuthProviders& providers) {
  state.cloud.providers_cache.set(CloudProvidersCacheEntry{base, providers});
}

CloudAuthProviders fetch_auth_providers(AppState& state, const std::string& base_url) {
  std::string base = normalize_cloud_base_url(base_url);
  auto providers = request_auth_providers(base);
  // Failed fetches return default providers and are not cached, so an earlier cached entry
  // survives.
  if (!providers) return {};
  remember_auth_providers(state, base, *providers);
  return *providers;
}

std::optional<CloudAuthProviders> cached_auth_providers(AppState& state, const std::string& base_url) {
  auto entry = state.cloud.providers_cache.read();
  // The base URL must match exactly, so callers need the normalized form to hit entries that
  // fetch_auth_providers stored. An empty read and an empty entry both miss.
  if (!entry || !*entry || (*entry)->base_url != base_url) return std::nullopt;
  return (*entry)->providers;
}

void emit_cloud_account(AppState& state, const CloudAccountState& account) {
  (void)state.emit(kCloudAccountEvent, cloud_account_json(account));
}

CloudAccountFetch fetch_cloud_account(AppState& state, const std::string& base_url, const std::string& raw_token,
                                      std::optional<std::uint64_t> session_seen) {
  // The session is snapshot before any network call. A caller passing session_seen ties the later
  // checks to the moment it started.
  const std::uint64_t session = session_seen.value_or(cloud_session_count(state));
  std::string base = normalize_cloud_base_url(base_url);
  // Providers are fetched even without a token, so a signed-out account still lists them.
  CloudAuthProviders providers = fetch_auth_providers(state, base);
  std::string token = trim(raw_token);

  CloudAccountState account = signed_out_account(base, providers);
  if (!token.empty()) {
    auto client = build_cloud_http_client();
    if (!client) return {std::nullopt, "HTTP client error: " + client.error(), false};
    // std::async copies the client and URLs into each task. Both tasks are joined right after
    // /api/auth/me returns, before any return below.
    auto devices_task = std::async(std::launch::async, cloud_get, *client, base + "/api/v1/devices", token);
    auto credits_task = std::async(std::launch::async, cloud_get, *client, base + "/api/v1/credits/summary", token);
    CloudReply me = cloud_get(*client, base + "/api/auth/me", token);
    CloudReply devices = devices_task.get();
    CloudReply credits = credits_task.get();

    // An account read in part is no account read: an oversize list fails the whole read.
    for (const CloudReply* reply : {&me, &devices, &credits})
      if (reply->oversize) return {std::nullopt, reply->transport_error, false};
    // Only /api/auth/me must answer. Transport failures on devices or credits just leave those
    // parts empty.
    if (!me.response) return {std::nullopt, "Failed fetching account info: " + me.transport_error, false};
    std::string body = cloud_body_text(*me.response);
    // On 401, the token and cached balance are cleared, persisted, and the session counter is
    // bumped so other reads in flight drop their results. This happens only while the session is
    // unchanged; otherwise the newer sign-in keeps its token, and the result is returned with a
    // different flag set and no settings event.
    if (me.response->status == 401) {
      DesktopSettings saved;
      bool cleared = false;
      state.settings.write([&](DesktopSettings& s) {
        if (state.cloud.session_changes.load() != session) return;  // a newer sign-in stays
        s.cloud_api_token.clear();
        s.cloud_credits_balance = 0;
        state.cloud.session_changes.fetch_add(1);
        saved = s;
        (void)write_settings_file(saved);
        cleared = true;
      });
      if (!cleared) return {std::nullopt, kCloudSessionExpiredText, false, true};
      (void)emit_settings_event(state, saved);
      return {std::nullopt, kCloudSessionExpiredText, true};
    }
    // Any other failing status becomes cloud_error_text's message for that status and body.
    if (!me.response->success())
      return {std::nullopt, cloud_error_text(static_cast<std::uint16_t>(me.response->status), body), false};
    Json me_value;
    try {
      // This one-argument parse throws on malformed JSON, and the throw is caught below.
      me_value = parse_outside_json(body);
    } catch (const Json::parse_error& e) {
      return {std::nullopt, fmt::format("Failed parsing /api/auth/me: {}", e.what()), false};
    }
    account.logged_in = true;
    account.user = parse_cloud_user(me_value);
    if (auto list = json_body(devices)) account.devices = parse_cloud_devices(*list);
    // The user's own balance is the fallback when the summary lacks one, and the summary's balance
    // is then copied back into the user so both agree. For example, a user at 40 with no summary
    // reads 40; a summary saying 55 makes both 55.
    std::int64_t fallback = account.user ? account.user->credits_balance : 0;
    auto summary = json_body(credits);
    account.credits = parse_credits_summary(summary ? *summary : Json::object(), fallback);
    if (account.user) account.user->credits_balance = account.credits->balance;
  }

  DesktopSettings saved;
  bool current = false;
  // Blank emails and names never overwrite stored ones. If the write ran but the session had
  // changed, the account is neither saved nor emitted.
  bool written = state.settings.write([&](DesktopSettings& s) {
    if (state.cloud.session_changes.load() != session) return;
    current = true;
    if (account.user) {
      if (!trim(account.user->email).empty()) s.cloud_user_email = account.user->email;
      if (!trim(account.user->display_name).empty()) s.cloud_user_name = account.user->display_name;
    }
    if (account.credits) s.cloud_credits_balance = account.credits->balance;
    saved = s;
    (void)write_settings_file(saved);
  });
  if (written && !current) return {std::nullopt, "The cloud session changed while the account was read", false, true};
  if (written) (void)emit_settings_event(state, saved);
  emit_cloud_account(state, account);
  return {account, {}, false};
}

}  // namespace kh

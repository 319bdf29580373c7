/*
 * Signs the desktop app in and out of the cloud and keeps the stored session in step with what the
 * cloud answers. Every sign-in path posts through post_cloud_auth, stores its token with the
 * session counter raised under the settings lock, then reads the account. That counter is the
 * shared state that settles races: refresh, demo sign-in and redeem read it before the token, and
 * a result is kept only while nothing changed it since. Sign-out sets the signed_out mark, raises
 * the counter and clears the stored user; refresh then skips its automatic demo sign-in.
 */
#include "cloud/session.h"

#include <fmt/core.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "state/app_state.h"
#include "cloud/conventions.h"
#include "core/json_limits.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "core/json_record.h"
#include "core/guarded.h"

namespace kh {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// How long sign-out waits for a fresh provider list before it falls back to the cached one.
constexpr auto kSignOutProvidersWait = std::chrono::seconds(3);
// Error text of a result marked superseded: the counter moved between reading the session and
// storing or answering for it.
constexpr const char* kSessionChangedText = "The cloud session changed while the account was read";
// A refresh overtaken by sign-ins this many times in a row gives up with that text.
constexpr int kRefreshAttempts = 3;

// Declared ahead because cloud_demo_login, defined before it, calls it; `unchanged_since` empty
// means store unconditionally.
CloudAccountFetch demo_sign_in(AppState& state, const std::string& base_url, std::optional<std::uint64_t> unchanged_since);

// The base URL and token read together in one settings read, so both belong to the same session.
struct SettingsCopy {
  std::string base_url;
  std::string token;
};

// An unreadable settings store yields the normalised default URL and an empty token, which callers
// treat as signed out.
SettingsCopy account_settings(AppState& state) {
  auto settings = state.settings.read();
  if (!settings) return {normalize_cloud_base_url(""), ""};
  return {normalize_cloud_base_url(settings->cloud_base_url), settings->cloud_api_token};
}

// Changes the settings under their lock, writes the file before releasing it, then publishes.
// A change may back out by clearing `*applied`: then nothing is written or published.
template <class F>
void change_settings(AppState& state, F&& change, bool publish = true, const bool* applied = nullptr) {
  // Copied inside the lock so the published event carries exactly what was written to the file.
  DesktopSettings saved;
  // Publishing needs both a write that went through and a change that did not back out; an event
  // is never sent for settings left unwritten.
  bool written = state.settings.write([&](DesktopSettings& s) {
    change(s);
    if (applied && !*applied) return;
    saved = s;
    (void)write_settings_file(saved);
  });
  if (written && publish && (!applied || *applied)) (void)emit_settings_event(state, saved);
}

// A blank e-mail or name keeps the stored one, but the balance is always overwritten, even with
// zero.
void apply_user(DesktopSettings& s, const CloudUser& user) {
  if (std::string email = trim(user.email); !email.empty()) s.cloud_user_email = email;
  if (std::string name = trim(user.display_name); !name.empty()) s.cloud_user_name = name;
  s.cloud_credits_balance = user.credits_balance;
}

Result<OJson> answer(const CloudAccountState& account) { return cloud_account_json(account); }

// The base is read once, so the sign-in request and the account read after it go to the same
// cloud.
Result<OJson> sign_in_with(AppState& state, const std::string& path, const Json& body) {
  std::string base = cloud_base_url_of(state);
  auto reply = post_cloud_auth(base, path, body);
  if (!reply) return Error{reply.error()};
  return answer(finish_cloud_sign_in(state, base, *reply));
}

}  // namespace

std::string cloud_base_url_of(AppState& state) { return account_settings(state).base_url; }

// The request carries no bearer header; the only credential is what `body` holds.
Result<CloudAuthReply> post_cloud_auth(const std::string& base_url, const std::string& path, const Json& body) {
  std::string base = normalize_cloud_base_url(base_url);
  auto client = build_cloud_http_client();
  if (!client) return fail("HTTP client error: " + client.error());
  HttpRequest request;
  request.method = "POST";
  request.url = base + path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json_record::dump_compact(body);
  // Replies are capped at kCloudReplyLimit; transport errors come back prefixed with the
  // request-failed text.
  auto sent = cloud_fetch(*client, request, kCloudReplyLimit, "Kalvory Cloud request failed: ");
  if (!sent) return Error{sent.error()};
  std::string text = cloud_body_text(*sent);
  auto status = static_cast<std::uint16_t>(sent->status);
  if (!sent->success()) return fail(cloud_error_text(status, text));
  Json value;
  try {
    value = parse_outside_json(text);
  } catch (const Json::parse_error& e) {
    return fail(fmt::format("Failed parsing cloud response: {}", e.what()));
  }
  // A 2xx reply holding "ok": false is still a refusal and reports as the HTTP error text would.
  if (value.is_object() && value.contains("ok") && value["ok"].is_boolean() && !value["ok"].get<bool>())
    return fail(cloud_error_text(status, text));
  // "session_token" wins; "token" is read only when the first is missing. The token is returned
  // untrimmed.
  auto token = json_string_field(value, "session_token");
  if (!token) token = json_string_field(value, "token");
  // A token that cannot travel in a header as it is would forge headers of every later request.
  if (!token || trim(*token).empty() || !is_safe_header_value(*token))
    return fail("Cloud response did not return session_token");
  // The user part is parsed independently of the token; an absent user leaves the stored name and
  // e-mail alone.
  return CloudAuthReply{*token, parse_cloud_user(value)};
}

// The counter is raised inside the settings lock, so the value answered names exactly this
// session; with the counter at 4 it becomes 5 and 5 is returned.
std::uint64_t store_cloud_session(AppState& state, const std::string& token, const std::optional<CloudUser>& user) {
  std::uint64_t session = 0;
  // The token is stored as given, blanks included, unlike demo_sign_in, which trims it.
  change_settings(state, [&](DesktopSettings& s) {
    s.cloud_api_token = token;
    if (user) apply_user(s, *user);
    session = state.cloud.session_changes.fetch_add(1) + 1;
  });
  return session;
}

// The sign-out mark is cleared first so a refresh running meanwhile may treat the new token as
// live.
CloudAccountState finish_cloud_sign_in(AppState& state, const std::string& base_url, const CloudAuthReply& reply) {
  state.cloud.signed_out = false;
  std::uint64_t session = store_cloud_session(state, reply.token, reply.user);
  auto fetched = fetch_cloud_account(state, base_url, reply.token, session);
  if (fetched.ok()) return *fetched.account;
  // A failed account read does not undo the sign-in: the token stays stored and the answer is
  // built from the reply's own user.
  return cloud_account_fallback(normalize_cloud_base_url(base_url), reply.user);
}

// No guard on the counter: an explicit demo sign-in replaces whatever session is stored.
CloudAccountFetch cloud_demo_login(AppState& state, const std::string& base_url) {
  return demo_sign_in(state, base_url, std::nullopt);
}

namespace {

// With `unchanged_since`, the token is stored only while the counter still equals it; otherwise
// `stored` goes false, change_settings neither writes nor publishes, and the call answers
// superseded.
CloudAccountFetch demo_sign_in(AppState& state, const std::string& base_url, std::optional<std::uint64_t> unchanged_since) {
  auto reply = post_cloud_auth(base_url, "/api/auth/demo-login", Json::object());
  if (!reply) return {std::nullopt, reply.error(), false};
  bool stored = true;
  std::uint64_t session = 0;
  change_settings(state, [&](DesktopSettings& s) {
    if (unchanged_since && state.cloud.session_changes.load() != *unchanged_since) {
      stored = false;
      return;
    }
    session = state.cloud.session_changes.fetch_add(1) + 1;
    // Trimmed here, while the account read below uses the reply's token as received.
    s.cloud_api_token = trim(reply->token);
    if (reply->user) apply_user(s, *reply->user);
    // Only the first demo sign-in moves speech recognition and synthesis to the cloud; later ones
    // keep the user's choice.
    if (!s.cloud_onboarding_prompted) {
      s.asr_mode = "kalvory_cloud";
      s.tts_mode = "kalvory_cloud";
      s.dismissed_cloud_voice_nudge = true;
      s.cloud_onboarding_prompted = true;
    }
  }, /*publish=*/true, &stored);
  // The fourth member marks the fetch as superseded, which the refresh loop retries on.
  if (!stored) return {std::nullopt, kSessionChangedText, false, true};
  return fetch_cloud_account(state, base_url, reply->token, session);
}

}  // namespace

Result<OJson> cloud_login_email(AppState& state, const std::string& email, const std::string& password) {
  return sign_in_with(state, "/api/auth/email/login", Json{{"email", trim(email)}, {"password", password}});
}

Result<OJson> cloud_register_email(AppState& state, const std::string& email, const std::string& password,
                                   const std::optional<std::string>& display_name) {
  Json body{{"email", trim(email)}, {"password", password}};
  if (display_name && !trim(*display_name).empty()) body["display_name"] = trim(*display_name);
  return sign_in_with(state, "/api/auth/email/register", body);
}

// Like email login and register, the verified code ends in finish_cloud_sign_in and stores the
// session the reply carries.
Result<OJson> cloud_verify_email_code(AppState& state, const std::string& email, const std::string& code) {
  return sign_in_with(state, "/api/auth/email/verify-code", Json{{"code", trim(code)}, {"email", trim(email)}});
}

// Only asks the cloud to mail a code; no session or settings change, and a blank address is
// refused before any request.
Result<OJson> cloud_send_email_code(AppState& state, const std::string& email) {
  std::string base = cloud_base_url_of(state);
  std::string address = trim(email);
  if (address.empty()) return fail("Please enter an email address");
  base = normalize_cloud_base_url(base);
  auto client = build_cloud_http_client();
  if (!client) return fail("HTTP client error: " + client.error());
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/auth/email/send-code";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json_record::dump_compact(Json{{"email", address}});
  auto sent = cloud_fetch(*client, request, kCloudReplyLimit, "Failed sending verification code: ");
  if (!sent) return Error{sent.error()};
  if (!sent->success()) return fail(cloud_error_text(static_cast<std::uint16_t>(sent->status), cloud_body_text(*sent)));
  // The answer is a bare JSON string naming the trimmed address.
  return OJson(fmt::format("Verification code sent to {}", address));
}

// Clearing the sign-out mark lets this explicit demo sign-in stand even after the user signed out.
Result<OJson> cloud_login_demo(AppState& state) {
  state.cloud.signed_out = false;
  auto fetched = cloud_demo_login(state, cloud_base_url_of(state));
  if (!fetched.ok()) return fail(fetched.error);
  return answer(*fetched.account);
}

namespace {

// One refresh on the session as it stands; `superseded` when a sign-in or sign-out overtook it.
CloudAccountFetch refresh_once(AppState& state) {
  // Read before the token so any sign-in, sign-out or token clearing after this point is detected.
  const std::uint64_t session = state.cloud.session_changes.load();
  auto [base, token] = account_settings(state);
  if (!trim(token).empty()) {
    auto fetched = fetch_cloud_account(state, base, token, session);
    // Superseded results go straight back; the caller's loop decides whether to try again.
    if (fetched.ok() || fetched.superseded) return fetched;
    // Only a sign-in the cloud no longer accepts is replaced by the demo account; an outage or a
    // proxy's error text must never throw the user's own session away.
    if (!fetched.expired || state.cloud.signed_out) return fetched;
    // The demo account replaces an expired session only where the cloud lists demo login among its
    // providers.
    if (!fetch_auth_providers(state, base).demo_login) return fetched;
    // The refused token is already cleared (that counts as a change of the session).
    auto demo = demo_sign_in(state, base, session + 1);
    if (demo.ok() || demo.superseded) return demo;
    // A failed demo attempt reports the original expiry, not the demo's error.
    return fetched;
  }
  // No token: the provider list decides between a demo sign-in and a signed-out answer.
  CloudAuthProviders providers = fetch_auth_providers(state, base);
  if (providers.demo_login && !state.cloud.signed_out) {
    // Only into a session nobody touched since it was read: a sign-in made meanwhile stays.
    auto demo = demo_sign_in(state, base, session);
    if (demo.ok() || demo.superseded) return demo;
  }
  // Nothing was stored here, yet the session moved; answering signed-out would contradict the new
  // session.
  if (state.cloud.session_changes.load() != session) return {std::nullopt, kSessionChangedText, false, true};
  // The signed-out snapshot is published to listeners as well as returned.
  CloudAccountState account = signed_out_account(base, providers);
  emit_cloud_account(state, account);
  return {account, {}, false};
}

}  // namespace

// Retries only superseded results, at most kRefreshAttempts times; after three overtaken attempts
// the last one fails with kSessionChangedText.
Result<OJson> cloud_refresh_account(AppState& state) {
  CloudAccountFetch refreshed;
  for (int attempt = 0; attempt < kRefreshAttempts; ++attempt) {
    refreshed = refresh_once(state);
    if (!refreshed.superseded) break;
  }
  if (!refreshed.ok()) return fail(refreshed.error);
  return answer(*refreshed.account);
}

Result<OJson> cloud_logout(AppState& state) {
  // Set before the settings change so a refresh running now will not sign straight back into the
  // demo account.
  state.cloud.signed_out = true;
  change_settings(state, [&](DesktopSettings& s) {
    // Raising the counter invalidates every fetch, demo sign-in and balance store that read the
    // old value.
    state.cloud.session_changes.fetch_add(1);
    s.cloud_api_token.clear();
    s.cloud_user_email.clear();
    s.cloud_user_name.clear();
    s.cloud_credits_balance = 0;
  });
  // Read after the clear; only the token and user fields changed, so the base URL is the one in
  // use.
  std::string base = cloud_base_url_of(state);

  // The request may outlive this call; it then owns nothing but its promise.
  auto promise = std::make_shared<std::promise<std::optional<CloudAuthProviders>>>();
  auto future = promise->get_future();
  std::thread([promise, base] {
    std::optional<CloudAuthProviders> found;
    // A thrown request is caught by run_guarded and leaves `found` empty.
    run_guarded("sign-out providers request", [&] { found = request_auth_providers(base); });
    promise->set_value(std::move(found));
  }).detach();
  CloudAuthProviders providers;
  // An answer in time is cached and used; an answer with no providers leaves the defaults. The
  // cache is consulted only when the wait ran out.
  if (future.wait_for(kSignOutProvidersWait) == std::future_status::ready) {
    if (auto fresh = future.get()) {
      remember_auth_providers(state, base, *fresh);
      providers = *fresh;
    }
  } else if (auto cached = cached_auth_providers(state, base)) {
    providers = *cached;
  }
  CloudAccountState account = signed_out_account(base, providers);
  emit_cloud_account(state, account);
  return answer(account);
}

// Redeems a code against the stored session and stores the new balance unless a sign-out or other
// session change came first.
Result<OJson> cloud_redeem_code(AppState& state, const std::string& code) {
  // Counted before the token is read: a sign-out from here on wins over what the cloud answers.
  const std::uint64_t session = cloud_session_count(state);
  auto [base, token] = account_settings(state);
  if (trim(token).empty()) return fail("请先登录 Kalvory 云端账号再核销兑换码");
  std::string trimmed_code = trim(code);
  if (trimmed_code.empty()) return fail("请输入兑换码");
  auto client = build_cloud_http_client();
  if (!client) return fail("HTTP client error: " + client.error());
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/v1/credits/redeem";
  // The bearer is the trimmed token, while the account re-read below passes the token untrimmed.
  request.headers = {{"Authorization", cloud_bearer(trim(token))}, {"Content-Type", "application/json"}};
  request.body = json_record::dump_compact(Json{{"code", trimmed_code}});
  auto sent = cloud_fetch(*client, request, kCloudReplyLimit, "兑换积分失败: ");
  if (!sent) return Error{sent.error()};
  std::string text = cloud_body_text(*sent);
  if (!sent->success()) return fail(cloud_error_text(static_cast<std::uint16_t>(sent->status), text));
  Json value;
  try {
    value = parse_outside_json(text);
  } catch (const Json::parse_error& e) {
    return fail(fmt::format("解析兑换响应失败: {}", e.what()));
  }
  std::int64_t added = 0;
  // Each list is tried in order and the first integer wins; a reply of {"amount": 50, "balance":
  // 120} gives added 50 and balance 120, and a missing field counts as 0.
  for (const char* key : {"credits_added", "added", "amount", "bonus_awarded"})
    if (auto n = json_i64_field(value, key)) {
      added = *n;
      break;
    }
  std::int64_t balance = 0;
  for (const char* key : {"credits_balance", "balance"})
    if (auto n = json_i64_field(value, key)) {
      balance = *n;
      break;
    }
  std::string message = json_string_field(value, "message").value_or("");
  // The cloud's own message is preferred; a blank one is replaced by a text built from the two
  // numbers.
  if (trim(message).empty()) message = fmt::format("兑换成功！已到账 +{} 积分，当前余额 {}", added, balance);
  // The account is re-read only when the balance store accepted the value for this session; its
  // outcome does not change the answer.
  if (store_cloud_credits_balance(state, balance, session)) (void)fetch_cloud_account(state, base, token, session);
  return OJson{{"ok", true}, {"credits_added", added}, {"credits_balance", balance}, {"message", message}};
}

}  // namespace kh

#pragma once
// Signing in and out: the sign-in request and its reply, the stored session, the demo account,
// the account refresh with its automatic demo sign-in, and sign-out.
#include <cstdint>
#include <optional>
#include <string>

#include "cloud/account.h"
#include "core/result.h"

namespace kh {

struct AppState;

struct CloudAuthReply {
  std::string token;  // as the reply holds it, blanks included
  std::optional<CloudUser> user;
};

// The settings' base URL, normalised; the vendor's default when the settings cannot be read.
std::string cloud_base_url_of(AppState& state);

// POSTs a sign-in body (no bearer) and reads the token and user from the reply.
Result<CloudAuthReply> post_cloud_auth(const std::string& base_url, const std::string& path, const nlohmann::json& body);
// Writes the token (byte for byte) and the user's non-empty e-mail and name and balance. Answers
// the session counter as this change left it.
std::uint64_t store_cloud_session(AppState& state, const std::string& token, const std::optional<CloudUser>& user);
// Signs in to the shared demo account; the first time also switches speech to the cloud.
CloudAccountFetch cloud_demo_login(AppState& state, const std::string& base_url);

Result<nlohmann::ordered_json> cloud_login_email(AppState& state, const std::string& email, const std::string& password);
Result<nlohmann::ordered_json> cloud_register_email(AppState& state, const std::string& email,
                                                    const std::string& password,
                                                    const std::optional<std::string>& display_name);
Result<nlohmann::ordered_json> cloud_send_email_code(AppState& state, const std::string& email);
Result<nlohmann::ordered_json> cloud_verify_email_code(AppState& state, const std::string& email,
                                                       const std::string& code);
Result<nlohmann::ordered_json> cloud_login_demo(AppState& state);
Result<nlohmann::ordered_json> cloud_refresh_account(AppState& state);
Result<nlohmann::ordered_json> cloud_logout(AppState& state);
Result<nlohmann::ordered_json> cloud_redeem_code(AppState& state, const std::string& code);

// The end of every successful sign-in but the demo: clear the sign-out mark, store the session,
// read the account (the fallback snapshot when that fails).
CloudAccountState finish_cloud_sign_in(AppState& state, const std::string& base_url, const CloudAuthReply& reply);

}  // namespace kh

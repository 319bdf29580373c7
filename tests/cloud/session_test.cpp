/*
 * Drives the cloud session functions against the fake cloud in CloudFixture: password,
 * mailed-code, registration and demo sign-in, the account refresh, sign-out and voucher
 * redemption. Each test scripts replies with fault, calls the function under test, then checks the
 * answer JSON or error text, the requests the fake cloud recorded, the stored settings and the
 * emitted events. Error texts are often compared by prefix, because transport and parse errors
 * carry detail after a fixed beginning. The refresh race test runs the refresh on its own thread,
 * stalls one of its requests with hold, changes the session meanwhile and then releases it.
 */
#include "cloud/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "cloud_fixture.h"

namespace kh {
namespace {

using Json = nlohmann::json;
using test::CloudFixture;
using test::ServedResponse;

Json body_of(const test::ServedRequest& request) { return Json::parse(request.body); }

// The table shows that the reply's token is taken as sent. " s1 " keeps its spaces, and a numeric
// session_token 123 becomes "123". A boolean session_token falls back to token, and only a boolean
// ok false counts as refusal, not the string "false". A blank session_token is an error even when
// token is present. Control characters are refused, except a tab.
TEST(CloudSignInReply, TokenAndOkRules) {
  struct Case {
    ServedResponse reply;
    // Compared as a prefix, so cases whose error ends in parser or transport detail only fix its
    // start.
    std::string outcome;  // the token, or the error text's beginning
  };
  const Case cases[] = {
      {{200, "application/json", R"({"session_token":" s1 ","token":"t"})"}, " s1 "},
      {{200, "application/json", R"({"token":"t2"})"}, "t2"},
      {{200, "application/json", R"({"session_token":123})"}, "123"},
      {{200, "application/json", R"({"session_token":true,"token":"t3"})"}, "t3"},
      {{200, "application/json", R"({"ok":"false","token":"t4"})"}, "t4"},
      {{200, "application/json", R"({"session_token":"  ","token":"t"})"}, "Cloud response did not return session_token"},
      {{200, "application/json", R"({"ok":false,"message":"Account locked"})"}, "HTTP 200: Account locked"},
      {{200, "application/json", R"({})"}, "Cloud response did not return session_token"},
      // A token that would end the Authorization header and add one of its own.
      {{200, "application/json", R"({"session_token":"s\r\nX-Injected: 1"})"}, "Cloud response did not return session_token"},
      {{200, "application/json", R"({"token":"s\nX"})"}, "Cloud response did not return session_token"},
      {{200, "application/json", R"({"token":"s\u0000x"})"}, "Cloud response did not return session_token"},
      {{200, "application/json", R"({"token":"s\u001bx"})"}, "Cloud response did not return session_token"},
      {{200, "application/json", R"({"token":"s\tx"})"}, "s\tx"},
      {{200, "text/plain", "hello"}, "Failed parsing cloud response: "},
      {{401, "application/json", R"({"code":"INVALID","message":"Wrong password"})"}, "HTTP 401 [INVALID]: Wrong password"},
      {{200, "application/json", "", {}, 0, /*close_without_answer=*/true}, "Kalvory Cloud request failed: "},
  };
  CloudFixture f;
  for (const auto& c : cases) {
    // One fixture serves every case, so each case scripts the login reply afresh before its call.
    f.cloud.fault("POST", "/api/auth/email/login", c.reply, 1);
    // Calling post_cloud_auth directly with an empty body tests only how the reply is read, with
    // nothing stored.
    auto reply = post_cloud_auth(f.cloud.base_url(), "/api/auth/email/login", Json::object());
    // substr of the got text to the expected length turns the equality into a starts-with check.
    std::string got = reply ? reply->token : reply.error();
    EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.reply.body;
  }
  // closed_url has nothing listening there, and it fails with the same prefix as a connection
  // closed without an answer.
  auto unreachable = post_cloud_auth(CloudFixture::closed_url(), "/api/auth/email/login", Json::object());
  ASSERT_FALSE(unreachable);
  // rfind with position 0 only matches at the start, so this is a starts-with check.
  EXPECT_EQ(unreachable.error().rfind("Kalvory Cloud request failed: ", 0), 0u);
}

// The e-mail is trimmed but the password keeps its spaces. The sign-out mark is cleared, and the
// account's name and balance reach the settings file.
TEST(CloudSignIn, EmailPasswordStoresSessionAndAnswersAccount) {
  CloudFixture f;
  f.cloud.add_account("ann@example.com", " pass word ", "Ann", 40);
  f.state->cloud.signed_out = true;
  auto answer = cloud_login_email(*f.state, "  ann@example.com ", " pass word ");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["logged_in"], true);
  EXPECT_EQ((*answer)["user"]["email"], "ann@example.com");
  EXPECT_FALSE(f.state->cloud.signed_out);
  auto login = f.cloud.requests_to("POST", "/api/auth/email/login");
  ASSERT_EQ(login.size(), 1u);
  // Keys in ascending order, the e-mail trimmed, the password exactly as typed, no bearer.
  EXPECT_EQ(login[0].body, R"({"email":"ann@example.com","password":" pass word "})");
  EXPECT_EQ(login[0].headers.count("authorization"), 0u);
  auto file = f.settings_file();
  EXPECT_NE(file["cloud_api_token"], "");
  EXPECT_EQ(file["cloud_user_name"], "Ann");
  EXPECT_EQ(file["cloud_credits_balance"], 40);

  // Without its spaces the password differs and the fake cloud answers 401, shown as "HTTP status
  // [code]: message".
  auto wrong = cloud_login_email(*f.state, "ann@example.com", "pass word");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "HTTP 401 [INVALID_CREDENTIALS]: Wrong e-mail or password");
}

// A refused token must not be stored. The refresh afterwards would send any stored token as a
// bearer, so every recorded request is checked for the injected header.
TEST(CloudSignIn, TokenHoldingALineBreakIsRefused) {
  CloudFixture f;
  f.cloud.add_account("ann@example.com", "pw", "Ann", 40);
  f.cloud.fault("POST", "/api/auth/email/login",
                {200, "application/json", R"({"session_token":"tok\r\nX-Injected: 1","user":{"email":"ann@example.com"}})"}, 1);
  auto answer = cloud_login_email(*f.state, "ann@example.com", "pw");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Cloud response did not return session_token");
  EXPECT_EQ(f.settings().cloud_api_token, "");
  EXPECT_EQ(f.settings().cloud_user_email, "");
  (void)cloud_refresh_account(*f.state);
  for (const auto& request : f.cloud.requests()) EXPECT_EQ(request.headers.count("x-injected"), 0u) << request.target;
}

// A display name that is absent or only spaces leaves the key out, and " Bea " is sent trimmed.
// Each registration signs in, so the last one leaves Bea as the stored name.
TEST(CloudSignIn, RegistrationBodyAndDisplayName) {
  CloudFixture f;
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, R"({"email":"a@x","password":"longenough"})"},
      {"   ", R"({"email":"b@x","password":"longenough"})"},
      {" Bea ", R"({"display_name":"Bea","email":"c@x","password":"longenough"})"},
  };
  const char* emails[] = {"a@x", "b@x", "c@x"};
  for (int i = 0; i < 3; ++i) {
    auto answer = cloud_register_email(*f.state, emails[i], "longenough", cases[i].first);
    ASSERT_TRUE(answer) << answer.error();
  }
  auto sent = f.cloud.requests_to("POST", "/api/auth/email/register");
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i].body, cases[i].second);
  EXPECT_EQ(f.settings().cloud_user_name, "Bea");
  // Registering c@x a second time meets the fake cloud's 409.
  auto again = cloud_register_email(*f.state, "c@x", "longenough", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "HTTP 409 [EMAIL_TAKEN]: This e-mail address is already registered");
}

// A blank address is refused before any request is sent. Asking for a code leaves the sign-out
// mark set. A wrong code fails, the mailed code works with surrounding spaces trimmed, and it
// fails when used a second time.
TEST(CloudSignIn, MailedCodeRoundTrip) {
  CloudFixture f;
  auto blank = cloud_send_email_code(*f.state, "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Please enter an email address");
  EXPECT_TRUE(f.cloud.requests().empty());

  f.state->cloud.signed_out = true;
  auto sent = cloud_send_email_code(*f.state, " new@example.com ");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, "Verification code sent to new@example.com");
  EXPECT_TRUE(f.state->cloud.signed_out) << "asking for a code is no sign-in";
  auto code = f.cloud.mailed_code("new@example.com");
  ASSERT_TRUE(code);
  auto wrong = cloud_verify_email_code(*f.state, "new@example.com", "000000x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "HTTP 400 [INVALID_CODE]: Code expired or wrong");
  auto verified = cloud_verify_email_code(*f.state, "new@example.com", " " + *code + " ");
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["logged_in"], true);
  EXPECT_FALSE(f.state->cloud.signed_out);
  EXPECT_FALSE(cloud_verify_email_code(*f.state, "new@example.com", *code)) << "a code works once";

  // A 429 reply without a code shows as "HTTP 429: message", with no brackets.
  f.cloud.fault("POST", "/api/auth/email/send-code", {429, "application/json", R"({"message":"Slow down"})"});
  auto limited = cloud_send_email_code(*f.state, "new@example.com");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "HTTP 429: Slow down");
}

// The sign-in itself succeeds but the account read fails. The answer is then the fallback, with
// null user and credits, an empty device list and default providers, and the stored user and
// balance stay as they were.
TEST(CloudSignIn, FailedFollowUpFetchAnswersTheFallback) {
  CloudFixture f;
  f.cloud.fault("POST", "/api/auth/email/login", {200, "application/json", R"({"token":"tok-x"})"});
  f.cloud.fault("GET", "/api/auth/me", {500, "text/plain", "down"});
  f.state->settings.write([](DesktopSettings& s) {
    s.cloud_user_email = "old@example.com";
    s.cloud_credits_balance = 7;
  });
  auto answer = cloud_login_email(*f.state, "x@example.com", "pw");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            R"({"logged_in":true,"cloud_base_url":")" + f.cloud.base_url() +
                R"(","providers":{"email_password":true,"email_otp":true,"google_oauth":true,"demo_login":false,)"
                R"("demo_email":null},"user":null,"devices":[],"credits":null})");
  // A reply without a user leaves the stored user alone.
  EXPECT_EQ(f.settings().cloud_api_token, "tok-x");
  EXPECT_EQ(f.settings().cloud_user_email, "old@example.com");
  EXPECT_EQ(f.settings().cloud_credits_balance, 7);
}

// The demo token is trimmed, unlike the token read by post_cloud_auth above. The first demo
// sign-in moves speech recognition and synthesis to the cloud and sets both nudge flags.
TEST(CloudSignIn, DemoSwitchesSpeechToTheCloudOnlyTheFirstTime) {
  CloudFixture f;
  f.state->cloud.signed_out = true;
  f.cloud.fault("POST", "/api/auth/demo-login", {200, "application/json", R"({"session_token":" demo-tok "})"}, 1);
  f.cloud.fault("GET", "/api/auth/me", {200, "application/json", R"({"user":{"email":"demo@kalvory.test"}})"});
  auto first = cloud_login_demo(*f.state);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(f.state->cloud.signed_out);
  auto s = f.settings();
  EXPECT_EQ(s.cloud_api_token, "demo-tok") << "the demo token is trimmed";
  EXPECT_EQ(s.asr_mode, "kalvory_cloud");
  EXPECT_EQ(s.tts_mode, "kalvory_cloud");
  EXPECT_TRUE(s.dismissed_cloud_voice_nudge);
  EXPECT_TRUE(s.cloud_onboarding_prompted);
  // The account read carries the trimmed token as its bearer.
  EXPECT_EQ(f.cloud.requests_to("GET", "/api/auth/me")[0].headers["authorization"], "Bearer demo-tok");

  // Modes chosen by the user after the first demo sign-in must survive a second one.
  f.state->settings.write([](DesktopSettings& settings) {
    settings.asr_mode = "local_whisper";
    settings.tts_mode = "system";
  });
  ASSERT_TRUE(cloud_login_demo(*f.state));
  EXPECT_EQ(f.settings().asr_mode, "local_whisper");
  EXPECT_EQ(f.settings().tts_mode, "system");
}

// A refused demo sign-in returns its error with no fallback answer, yet the sign-out mark is
// cleared all the same.
TEST(CloudSignIn, DemoHasNoFallbackButClearsTheSignOutMark) {
  CloudFixture f;
  f.state->cloud.signed_out = true;
  f.cloud.fault("POST", "/api/auth/demo-login", {403, "application/json", R"({"message":"off"})"});
  auto refused = cloud_login_demo(*f.state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "HTTP 403: off");
  EXPECT_FALSE(f.state->cloud.signed_out);

  // With the faults cleared the demo sign-in succeeds again. Only the account read fails, and its
  // error is returned while the new token stays stored.
  f.cloud.clear_faults();
  f.cloud.fault("GET", "/api/auth/me", {502, "text/plain", "Bad Gateway"});
  auto failed_fetch = cloud_login_demo(*f.state);
  ASSERT_FALSE(failed_fetch);
  EXPECT_EQ(failed_fetch.error(), "HTTP 502: Bad Gateway");
  EXPECT_NE(f.settings().cloud_api_token, "") << "the session stays stored";
}

// The refresh's decisions: which account the user ends up with.
TEST(CloudRefresh, DecisionTree) {
  // me left empty means the fake cloud answers the account read normally for the stored token.
  // demo_fails makes every demo sign-in answer 500.
  struct Case {
    const char* name;
    bool token;
    bool signed_out;
    bool demo_offered;
    std::optional<ServedResponse> me;  // scripted user reply for the stored token
    bool demo_fails;
    std::string outcome;  // "user", "demo", "signed_out", or the error's beginning
  };
  // An expired token (401) falls back to the demo only when demo is offered, the user is not
  // signed out and the demo sign-in works. Otherwise the answer is the expiry error and the token
  // is cleared.
  const Case cases[] = {
      {"stored token works", true, false, true, std::nullopt, false, "user"},
      {"no token, demo offered", false, false, true, std::nullopt, false, "demo"},
      {"no token, signed out", false, true, true, std::nullopt, false, "signed_out"},
      {"no token, no demo", false, false, false, std::nullopt, false, "signed_out"},
      {"no token, demo fails", false, false, true, std::nullopt, true, "signed_out"},
      {"expired, demo offered", true, false, true, ServedResponse{401, "application/json", "{}"}, false, "demo"},
      {"expired, demo fails", true, false, true, ServedResponse{401, "application/json", "{}"}, true,
       "云端登录凭证已过期 (401)，请重新登录"},
      {"expired, signed out", true, true, true, ServedResponse{401, "application/json", "{}"}, false,
       "云端登录凭证已过期 (401)，请重新登录"},
      {"expired, no demo", true, false, false, ServedResponse{401, "application/json", "{}"}, false,
       "云端登录凭证已过期 (401)，请重新登录"},
      // Error texts that merely mention 401 are outages, not an expired sign-in: the user's
      // session is kept and nothing signs in to the shared demo account.
      {"upstream text", true, false, true, ServedResponse{500, "text/plain", "upstream 401"}, false,
       "HTTP 500: upstream 401"},
      {"unauthorized word", true, false, true, ServedResponse{503, "application/json", R"({"code":"UNAUTHORIZED"})"},
       false, "HTTP 503: UNAUTHORIZED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The options decide whether the providers reply offers the demo sign-in.
    CloudFixture f(test::FakeCloudOptions{c.demo_offered});
    f.cloud.add_account("ann@example.com", "pw", "Ann", 5);
    if (c.token) f.sign_in_as("ann@example.com");
    f.state->cloud.signed_out = c.signed_out;
    if (c.me) f.cloud.fault("GET", "/api/auth/me", *c.me, 1);
    if (c.demo_fails) f.cloud.fault("POST", "/api/auth/demo-login", {500, "text/plain", "no"});
    // Only a 401 from the account read clears the token, so other errors must leave this value in
    // place.
    std::string token_before = f.settings().cloud_api_token;

    auto answer = cloud_refresh_account(*f.state);
    if (c.outcome == "user" || c.outcome == "demo") {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["user"]["email"], c.outcome == "user" ? "ann@example.com" : "demo@kalvory.test");
      EXPECT_EQ(f.cloud.requests_to("POST", "/api/auth/demo-login").size(), c.outcome == "demo" ? 1u : 0u);
    } else if (c.outcome == "signed_out") {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["logged_in"], false);
      EXPECT_EQ((*answer)["providers"]["demo_login"], c.demo_offered);
      // A signed-out answer announces the account once and emits no settings event.
      EXPECT_EQ(f.count("glint://cloud-account"), 1u);
      EXPECT_EQ(f.count("glint://settings"), 0u) << "the signed-out answer leaves the settings alone";
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.outcome);
      // Only the status decides expiry, so a 500 whose text mentions 401 keeps the token.
      bool expired = c.me && c.me->status == 401;
      EXPECT_EQ(f.settings().cloud_api_token, expired ? "" : token_before);
    }
  }
}

// The front end refreshes the account at start while the user may already be signing in or out:
// a refresh that read the session before that change must not overwrite it with the demo account
// nor announce what it read. Each case holds one request of the refresh at the fake cloud, makes
// the change, then lets the refresh go on.
TEST(CloudRefresh, ASignInOrOutMadeMeanwhileStands) {
  // held_method and held_path name the refresh request the fake cloud keeps open while the sign-in
  // or sign-out is made.
  struct Case {
    const char* name;
    bool signed_in_before;  // as Ann; otherwise no token
    bool signed_out;        // the sign-out mark before the refresh
    const char* held_method;
    const char* held_path;
    bool sign_in_meanwhile;  // as Ann by e-mail; otherwise a sign-out
  };
  // Three cases cover the points where the refresh could choose the demo while a sign-in lands.
  // The fourth is a sign-out landing during the account read.
  const Case cases[] = {
      {"sign-in during the demo sign-in", false, false, "POST", "/api/auth/demo-login", true},
      {"sign-in while signed out, before the demo decision", false, true, "GET", "/api/auth/providers", true},
      {"sign-in before the demo decision", false, false, "GET", "/api/auth/providers", true},
      {"sign-out during the account read", true, false, "GET", "/api/auth/me", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudFixture f;
    f.cloud.add_account("ann@example.com", "pw", "Ann", 5);
    if (c.signed_in_before) f.sign_in_as("ann@example.com");
    f.state->cloud.signed_out = c.signed_out;
    // The held request gets no answer until release_all, which keeps the refresh blocked at that
    // point.
    f.cloud.hold(c.held_method, c.held_path);
    // Runs on another thread because the refresh blocks at the held request. The lambda captures f
    // by reference, which holds because the future is awaited before f goes out of scope.
    auto refresh = std::async(std::launch::async, [&] { return cloud_refresh_account(*f.state); });
    // Declared after the future, so it is destroyed first. The std::async future's destructor
    // waits for the refresh, so an early return from a failed ASSERT would otherwise block
    // forever.
    struct ReleaseFirst {  // a failed assertion must not leave the refresh held while it is awaited
      test::FakeCloud& cloud;
      ~ReleaseFirst() { cloud.release_all(); }
    } release_first{f.cloud};
    // Waiting until the held request has arrived makes sure the change really lands in the middle
    // of the refresh; the wait is bounded at 30 seconds.
    ASSERT_TRUE(f.cloud.wait_for_requests(c.held_method, c.held_path, 1, std::chrono::seconds(30)));
    if (c.sign_in_meanwhile) {
      auto signed_in = cloud_login_email(*f.state, "ann@example.com", "pw");
      ASSERT_TRUE(signed_in) << signed_in.error();
    } else {
      ASSERT_TRUE(cloud_logout(*f.state));
    }
    // Taken after the change and before the release, this token is what the finished refresh must
    // leave.
    const std::string token = f.settings().cloud_api_token;
    f.cloud.release_all();
    auto answer = refresh.get();
    ASSERT_TRUE(answer) << answer.error();

    EXPECT_EQ(f.settings().cloud_api_token, token) << "the change made meanwhile stands";
    EXPECT_EQ((*answer)["logged_in"], c.sign_in_meanwhile);
    auto accounts = f.events.payloads("glint://cloud-account");
    ASSERT_FALSE(accounts.empty());
    EXPECT_EQ(accounts.back()["logged_in"], c.sign_in_meanwhile) << "the last account announced is the current one";
    if (c.sign_in_meanwhile) {
      EXPECT_EQ((*answer)["user"]["email"], "ann@example.com");
      EXPECT_EQ(accounts.back()["user"]["email"], "ann@example.com");
      EXPECT_EQ(f.settings().cloud_user_email, "ann@example.com");
    } else {
      EXPECT_EQ(f.settings().cloud_user_email, "");
    }
  }
}

// With the cloud unreachable, the refresh fails with the account-read prefix and keeps the stored
// token.
TEST(CloudRefresh, UnreachableCloudKeepsTheSession) {
  CloudFixture f;
  f.set_token("tok-keep");
  f.set_base_url(CloudFixture::closed_url());
  auto answer = cloud_refresh_account(*f.state);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Failed fetching account info: ", 0), 0u) << answer.error();
  EXPECT_EQ(f.settings().cloud_api_token, "tok-keep");
}

// Sign-out runs twice and both rounds give the same signed-out answer and cleared file. demo_login
// is true because the default fake cloud offers the demo.
TEST(CloudLogout, ClearsSessionAndAnswersSignedOut) {
  CloudFixture f;
  f.cloud.add_account("ann@example.com", "pw", "Ann", 5);
  ASSERT_TRUE(cloud_login_email(*f.state, "ann@example.com", "pw"));
  for (int round = 0; round < 2; ++round) {
    auto answer = cloud_logout(*f.state);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["logged_in"], false);
    EXPECT_EQ((*answer)["providers"]["demo_login"], true);
    EXPECT_TRUE(f.state->cloud.signed_out);
    auto file = f.settings_file();
    EXPECT_EQ(file["cloud_api_token"], "");
    EXPECT_EQ(file["cloud_user_email"], "");
    EXPECT_EQ(file["cloud_user_name"], "");
    EXPECT_EQ(file["cloud_credits_balance"], 0);
  }
  // Three account events in total over the sign-in and the two sign-outs.
  EXPECT_EQ(f.count("glint://cloud-account"), 3u);
  // Nothing is sent to end the session.
  for (const auto& r : f.cloud.requests()) EXPECT_NE(r.method, "DELETE");
}

// The providers list is cached per base URL. When the live providers reply is delayed, sign-out
// answers from the cache, but only if the cache entry belongs to the current address.
TEST(CloudLogout, SlowCloudFallsBackToTheSameBaseUrlsCache) {
  CloudFixture f;
  // The fake cloud answers in camelCase (emailOtp), and the sign-out answer shows it as email_otp.
  f.cloud.set_providers_reply(Json{{"providers", {{"emailOtp", false}}}, {"demoLogin", false}});
  (void)fetch_auth_providers(*f.state, f.cloud.base_url());  // fills the cache
  f.cloud.fault("GET", "/api/auth/providers", {200, "application/json", "{}", {}, 4000});
  auto answer = cloud_logout(*f.state);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["providers"]["email_otp"], false) << "the cached methods of this base URL";

  // The cache belongs to another address: the defaults.
  f.state->cloud.providers_cache.set(CloudProvidersCacheEntry{"https://elsewhere", CloudAuthProviders{false}});
  answer = cloud_logout(*f.state);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["providers"]["email_password"], true);
  EXPECT_EQ((*answer)["providers"]["email_otp"], true);
}

// The missing session is checked before the blank code, so "   " without a session gets the
// sign-in error. Neither check sends a request.
TEST(CloudVoucher, RedeemOnceAndReadTheReply) {
  CloudFixture f;
  f.cloud.add_account("ann@example.com", "pw", "Ann", 100);
  f.cloud.add_voucher("WELCOME50", 50);

  auto no_session = cloud_redeem_code(*f.state, "   ");
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error(), "请先登录 Kalvory 云端账号再核销兑换码");
  f.sign_in_as("ann@example.com");
  auto blank = cloud_redeem_code(*f.state, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "请输入兑换码");
  EXPECT_TRUE(f.cloud.requests().empty());

  // The code is sent trimmed, and the balance becomes 100 + 50 = 150. A reply without its own
  // message gets one built from those numbers.
  auto redeemed = cloud_redeem_code(*f.state, " WELCOME50 ");
  ASSERT_TRUE(redeemed) << redeemed.error();
  EXPECT_EQ(redeemed->dump(),
            R"({"ok":true,"credits_added":50,"credits_balance":150,"message":"兑换成功！已到账 +50 积分，当前余额 150"})");
  EXPECT_EQ(f.cloud.requests_to("POST", "/api/v1/credits/redeem")[0].body, R"({"code":"WELCOME50"})");
  EXPECT_EQ(f.settings_file()["cloud_credits_balance"], 150);
  EXPECT_EQ(f.count("glint://cloud-account"), 1u) << "the account is read again";

  // A voucher works once; the fake cloud then answers 404.
  auto reused = cloud_redeem_code(*f.state, "WELCOME50");
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(), "HTTP 404 [VOUCHER_NOT_FOUND]: Voucher code not found");
}

// Added and balance are read from alternative keys, and a missing balance shows as 0. A blank
// message is replaced by the built text, while " Thanks " is kept with its spaces. A non-JSON
// reply fails with the parse prefix.
TEST(CloudVoucher, ReplyVariants) {
  struct Case {
    ServedResponse reply;
    std::string outcome;
  };
  const Case cases[] = {
      {{200, "application/json", R"({"added":5,"balance":9,"message":"  "})"},
       R"({"ok":true,"credits_added":5,"credits_balance":9,"message":"兑换成功！已到账 +5 积分，当前余额 9"})"},
      {{200, "application/json", R"({"amount":5,"message":" Thanks "})"},
       R"({"ok":true,"credits_added":5,"credits_balance":0,"message":" Thanks "})"},
      {{409, "application/json", R"({"code":"USED","message":"Voucher used"})"}, "HTTP 409 [USED]: Voucher used"},
      {{200, "text/plain", "ok"}, "解析兑换响应失败: "},
  };
  for (const auto& c : cases) {
    CloudFixture f;
    f.sign_in_as("ann@example.com");
    f.cloud.fault("POST", "/api/v1/credits/redeem", c.reply);
    auto answer = cloud_redeem_code(*f.state, "X");
    std::string got = answer ? answer->dump() : answer.error();
    EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome);
  }
  // An unreachable cloud fails with the redeem-failure prefix, not an HTTP status.
  CloudFixture f;
  f.set_token("t");
  f.set_base_url(CloudFixture::closed_url());
  auto unreachable = cloud_redeem_code(*f.state, "X");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().rfind("兑换积分失败: ", 0), 0u);
}

}  // namespace
}  // namespace kh

// Every cloud reply is read up to a limit: a cloud (or anything answering in its place) that sends
// without end must not fill the hub's memory, and a reply cut at the limit is never taken as whole.
#include <gtest/gtest.h>

#include <functional>

#include "cloud/devices.h"
#include "cloud_services/realtime.h"
#include "cloud_services/remote_agent.h"
#include "cloud/session.h"
#include "cloud_services/speech_catalog.h"
#include "cloud_services/studio_proxy.h"
#include "cloud_fixture.h"
#include "speech/synthesis.h"

namespace kh {
namespace {

using Json = nlohmann::json;
using test::CloudFixture;

constexpr std::size_t kSmall = std::size_t{1} << 20;
constexpr std::size_t kLarge = std::size_t{16} << 20;

struct LimitCase {
  const char* name;
  const char* method;
  std::string path;  // "{device}" stands for the account's device id
  std::size_t limit;
  // Runs the call against a signed-in hub; answers its error text ("" when it succeeded).
  std::function<std::string(CloudFixture&, const std::string& device)> call;
};

template <class R>
std::string error_of(const R& result) {
  return result ? std::string() : result.error();
}

const std::vector<LimitCase>& limit_cases() {
  static const std::vector<LimitCase> cases = {
      {"sign-in", "POST", "/api/auth/email/login", kSmall,
       [](CloudFixture& f, const std::string&) { return error_of(cloud_login_email(*f.state, "ann@example.com", "pw")); }},
      {"voucher", "POST", "/api/v1/credits/redeem", kSmall,
       [](CloudFixture& f, const std::string&) { return error_of(cloud_redeem_code(*f.state, "CODE")); }},
      {"account read", "GET", "/api/auth/me", kSmall,
       [](CloudFixture& f, const std::string&) { return error_of(cloud_refresh_account(*f.state)); }},
      {"device list", "GET", "/api/v1/devices", kSmall,
       [](CloudFixture& f, const std::string&) { return error_of(cloud_refresh_account(*f.state)); }},
      {"profile", "PATCH", "/api/v1/devices/{device}", kSmall,
       [](CloudFixture& f, const std::string& device) {
         return error_of(cloud_update_device_profile(*f.state, {device, std::string("Desk")}));
       }},
      {"catalogue", "GET", "/api/v1/cloud/providers", kSmall,
       [](CloudFixture& f, const std::string&) { return fetch_cloud_providers(*f.state).error.value_or(""); }},
      {"modes", "GET", "/api/v1/remote-agent/modes", kSmall,
       [](CloudFixture& f, const std::string&) { return fetch_remote_agent_modes(*f.state).error.value_or(""); }},
      {"ticket", "POST", "/api/v1/realtime/session", kSmall,
       [](CloudFixture& f, const std::string&) {
         return error_of(request_realtime_session(f.cloud.base_url(), f.settings().cloud_api_token, Json::object(), 0));
       }},
      {"studio", "GET", "/api/v1/cloud/voices", kLarge,
       [](CloudFixture& f, const std::string&) { return error_of(cloud_studio_request(*f.state, CloudStudioRequest{})); }},
      {"remote agent", "POST", "/api/v1/remote-agent/run", kLarge,
       [](CloudFixture& f, const std::string&) {
         return error_of(run_cloud_remote_agent(*f.state, RemoteAgentRequest{"m", "p", {}, {}, {}, {}, {}}, nullptr));
       }},
      {"cloud speech", "POST", "/api/v1/cloud/tts", kLarge,
       [](CloudFixture& f, const std::string&) {
         return error_of(synthesize_cloud_tts("hello", f.settings(), std::nullopt));
       }},
  };
  return cases;
}

TEST(CloudReplyLimits, OversizeRepliesFailWithTheirOwnText) {
  for (const auto& c : limit_cases()) {
    SCOPED_TRACE(c.name);
    CloudFixture f;
    f.cloud.add_account("ann@example.com", "pw", "Ann", 5);
    std::string device = f.cloud.add_device("ann@example.com", {{"device_mac", "aa:bb:cc:dd:ee:ff"}});
    f.sign_in_as("ann@example.com");
    std::string path = c.path;
    if (auto at = path.find("{device}"); at != std::string::npos) path.replace(at, 8, device);
    // Valid JSON as far as it goes, and longer than the limit by one byte.
    std::string body = "{\"pad\":\"" + std::string(c.limit - 9, 'x') + "\"}";
    ASSERT_EQ(body.size(), c.limit + 1);
    f.cloud.fault(c.method, path, {200, "application/json", body});
    EXPECT_EQ(c.call(f, device), "Cloud reply exceeds " + std::to_string(c.limit) + " bytes");
  }
}

// At the limit itself the reply is read whole.
TEST(CloudReplyLimits, AReplyOfExactlyTheLimitIsRead) {
  CloudFixture f;
  f.cloud.add_account("ann@example.com", "pw", "Ann", 5);
  const std::string token = f.cloud.sign_in_token("ann@example.com");
  std::string head = R"({"session_token":")" + token + R"(","user":{"email":"ann@example.com"},"pad":")";
  std::string body = head + std::string(kSmall - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kSmall);
  f.cloud.fault("POST", "/api/auth/email/login", {200, "application/json", body}, 1);
  auto signed_in = cloud_login_email(*f.state, "ann@example.com", "pw");
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(f.settings().cloud_api_token, token);
}

// A reply whose body breaks off after its status reads as an empty body: the status is the error,
// not the transport's complaint about the body.
TEST(CloudReplyLimits, ABodyCutShortCountsAsEmpty) {
  CloudFixture f;
  test::ServedResponse cut{500, "application/json", R"({"message":"down for maintenance"})"};
  cut.cut_body_after = 5;
  f.cloud.fault("GET", "/api/v1/cloud/providers", cut, 1);
  auto catalogue = fetch_cloud_providers(*f.state);
  EXPECT_FALSE(catalogue.from_cloud);
  EXPECT_EQ(catalogue.error, "HTTP 500");
  f.cloud.fault("GET", "/api/v1/remote-agent/modes", cut, 1);
  auto modes = fetch_remote_agent_modes(*f.state);
  EXPECT_FALSE(modes.from_cloud);
  EXPECT_EQ(modes.error, "HTTP 500");
}

}  // namespace
}  // namespace kh

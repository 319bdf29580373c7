#include <gtest/gtest.h>

#include "support/fake_cloud.h"
#include "support/hub_fixture.h"

namespace kh {
namespace {

using Json = nlohmann::json;

// The cloud commands as the front end reaches them, through the loopback bridge of a running hub.
TEST(CloudCommands, ThroughTheBridge) {
  test::HubFixture hub;
  auto mac = hub.call("cloud_detect_connected_mac");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->status, 200);
  EXPECT_EQ(mac->body, R"({"mac":null,"source":"not_found"})");

  auto missing = hub.call("cloud_update_device_profile", R"({"nickname":"x"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_NE(Json::parse(missing->body)["error"].get<std::string>().find("deviceId"), std::string::npos);

  auto redeem = hub.call("cloud_redeem_code", R"({"code":"X"})");
  ASSERT_TRUE(redeem);
  EXPECT_EQ(Json::parse(redeem->body)["error"], "请先登录 Kalvory 云端账号再核销兑换码");

  // The test settings point the cloud at a closed loopback port: the refresh answers signed out
  // with the default sign-in methods, and nothing leaves the machine.
  auto refresh = hub.call("cloud_refresh_account");
  ASSERT_TRUE(refresh);
  ASSERT_EQ(refresh->status, 200) << refresh->body;
  Json account = Json::parse(refresh->body);
  EXPECT_EQ(account["logged_in"], false);
  EXPECT_EQ(account["cloud_base_url"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(account["providers"]["demo_login"], false);
}

TEST(CloudCommands, SignInAndVoucherAgainstTheFakeCloud) {
  test::FakeCloud cloud;
  cloud.add_account("user@kalvory.test", "password123", "Test User", 300);
  cloud.add_voucher("WELCOME100", 100);
  test::HubFixture hub({}, Json{{"cloud_base_url", cloud.base_url()}}.dump());

  auto login = hub.call("cloud_login_email", R"({"email":"user@kalvory.test","password":"password123"})");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  EXPECT_EQ(Json::parse(login->body)["credits"]["balance"], 300);
  auto redeem = hub.call("cloud_redeem_code", R"({"code":"WELCOME100"})");
  ASSERT_TRUE(redeem);
  ASSERT_EQ(redeem->status, 200) << redeem->body;
  EXPECT_EQ(Json::parse(redeem->body)["credits_balance"], 400);
  auto logout = hub.call("cloud_logout");
  ASSERT_TRUE(logout);
  EXPECT_EQ(Json::parse(logout->body)["logged_in"], false);
  // Signed out by the user: the refresh does not bring the demo account back.
  auto refresh = hub.call("cloud_refresh_account");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(Json::parse(refresh->body)["logged_in"], false);
  EXPECT_TRUE(cloud.requests_to("POST", "/api/auth/demo-login").empty());
}

}  // namespace
}  // namespace kh

#pragma once
// A hub state signed in (or not) to a fake cloud on 127.0.0.1, in its own temporary HOME, with
// the events it sends recorded.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "state/app_state.h"
#include "core/events.h"
#include "core/settings_file.h"
#include "support/fake_cloud.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace kh::test {

class CloudFixture {
 public:
  explicit CloudFixture(FakeCloudOptions options = {}) : cloud(options), state(std::make_shared<AppState>()) {
    state->emit = events.emitter();
    DesktopSettings settings;
    settings.cloud_base_url = cloud.base_url();
    settings.language = "en";
    state->settings.set(settings);
  }

  DesktopSettings settings() const { return settings_snapshot(*state); }
  void set_token(const std::string& token) {
    state->settings.write([&](DesktopSettings& s) { s.cloud_api_token = token; });
  }
  void set_base_url(const std::string& url) {
    state->settings.write([&](DesktopSettings& s) { s.cloud_base_url = url; });
  }
  // Signs the hub in as an account of the fake cloud.
  std::string sign_in_as(const std::string& email) {
    std::string token = cloud.sign_in_token(email);
    set_token(token);
    return token;
  }
  // The settings file as the hub last wrote it.
  nlohmann::json settings_file() const { return nlohmann::json::parse(home.read(".kalvory/desktop_config.json")); }
  std::size_t count(const std::string& event) { return events.payloads(event).size(); }
  static std::string closed_url() { return "http://127.0.0.1:" + std::to_string(closed_loopback_port()); }

  TempHome home;
  FakeCloud cloud;
  RecordedEvents events;
  std::shared_ptr<AppState> state;
};

// The sign-out as the hub keeps and shows it: no session in the settings, in their file or in the
// last "glint://settings", and the page's last account signed out.
inline void expect_signed_out(const DesktopSettings& settings, const TempHome& home, RecordedEvents& events) {
  EXPECT_EQ(settings.cloud_api_token, "");
  EXPECT_EQ(settings.cloud_user_email, "");
  EXPECT_EQ(settings.cloud_credits_balance, 0);
  auto file = nlohmann::json::parse(home.read(".kalvory/desktop_config.json"));
  EXPECT_EQ(file["cloud_api_token"], "");
  EXPECT_EQ(file["cloud_user_email"], "");
  EXPECT_EQ(file["cloud_credits_balance"], 0);
  auto accounts = events.payloads("glint://cloud-account");
  ASSERT_FALSE(accounts.empty());
  EXPECT_EQ(accounts.back()["logged_in"], false) << "the page shows the sign-out";
  auto announced = events.payloads("glint://settings");
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back()["cloud_api_token"], "");
  EXPECT_EQ(announced.back()["cloud_user_email"], "");
  EXPECT_EQ(announced.back()["cloud_credits_balance"], 0);
}

}  // namespace kh::test

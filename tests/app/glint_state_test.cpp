/*
 * Tests glint_state_json and glint_state_text, which serialise a GlintState as compact JSON with a
 * fixed key order, nulls for non-finite numbers and empty optionals, and ordered nested records.
 * It also tests that glint_state_snapshot returns a default snapshot when the state cell is
 * broken.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "state/app_state.h"
#include "state/glint_state.h"

namespace kh {
namespace {

TEST(GlintStateJson, InitialValueHasEveryKeyInOrder) {
  auto j = glint_state_json(GlintState{});
  // A default state yields 85 keys, opening with connected and via and ending with
  // usb_access_denied_port.
  ASSERT_EQ(j.size(), 85u);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "connected");
  EXPECT_EQ(keys[1], "via");
  EXPECT_EQ(keys[18], "temp_c");
  EXPECT_EQ(keys[80], "recorder_active");
  EXPECT_EQ(keys[81], "sessions");
  EXPECT_EQ(keys[82], "ota_slots");
  EXPECT_EQ(keys[83], "last_error");
  EXPECT_EQ(keys.back(), "usb_access_denied_port");
  EXPECT_TRUE(j["ota_slots"].is_null());
  EXPECT_TRUE(j["last_error"].is_null());
  EXPECT_TRUE(j["usb_access_denied_port"].is_null());
  EXPECT_TRUE(j["device_paired"].is_null());
  EXPECT_EQ(j["sessions"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["connected"], false);
  EXPECT_EQ(j["volume"], 0);
  EXPECT_EQ(j["temp_c"], 0.0);
  // The text form has no spaces, so it is compact.
  EXPECT_EQ(glint_state_text(GlintState{}).find(' '), std::string::npos) << "compact";
}

TEST(GlintStateJson, NonFiniteReadingsAreNullAndNestedRecordsKeepTheirOrder) {
  GlintState s;
  // NaN and infinity serialise as null rather than invalid JSON numbers.
  s.temp_c = std::nan("");
  s.rh_pct = INFINITY;
  s.device_paired = false;
  s.last_error = "未检测到 USB 串口设备";
  GlintSession row;
  row.session_id = "abc";
  row.awaiting_permission = true;
  s.sessions.push_back(row);
  OtaSlots slots;
  slots.catalog.push_back({"parley-clock", "Parley", "/fw/parley.bin"});
  s.ota_slots = slots;

  std::string text = glint_state_text(s);
  EXPECT_NE(text.find(R"("temp_c":null,"rh_pct":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("device_paired":false)"), std::string::npos);
  EXPECT_NE(text.find(R"("last_error":"未检测到 USB 串口设备")"), std::string::npos);
  auto j = glint_state_json(s);
  EXPECT_EQ(j["sessions"][0].begin().key(), "slot");
  // Session rows start with slot and carry 19 keys; ota_slots carries 17.
  EXPECT_EQ(j["sessions"][0].size(), 19u);
  EXPECT_EQ(j["ota_slots"].size(), 17u);
  EXPECT_EQ(j["ota_slots"]["catalog"][0].dump(), R"({"variant":"parley-clock","title":"Parley","path":"/fw/parley.bin"})");
}

TEST(GlintStateCell, BrokenLockGivesTheInitialSnapshot) {
  AppState state;
  GlintState connected;
  connected.connected = true;
  state.glint_state.set(connected);
  EXPECT_TRUE(glint_state_snapshot(state).connected);
  // Once the cell is marked broken, the snapshot is a default GlintState even though connected was
  // stored.
  state.glint_state.mark_broken();
  EXPECT_EQ(glint_state_snapshot(state), GlintState{});
}

}  // namespace
}  // namespace kh

/*
 * Checks how clock replies are folded into a GlintState snapshot: INFO records, status records,
 * OTA slot reports, status gaps and local-talk fields. The cases pin which JSON kind each field
 * accepts, which of two aliases or nested objects wins, how numbers are clamped or saturated, and
 * which fields keep the snapshot's earlier value. Each fold edits the snapshot in place, so a key
 * the reply lacks leaves the matching field as it was.
 */
#include <gtest/gtest.h>

#include "device_ops/status_fold.h"
#include "state/glint_state.h"

namespace kh {
namespace {

using Snapshot = GlintState;
using J = nlohmann::json;

// The snapshot is passed by value, so every case starts from the same starting snapshot and
// returns its own result.
Snapshot info(const J& reply, Snapshot s = {}) {
  apply_info_record(s, reply);
  return s;
}
Snapshot state(const J& reply, Snapshot s = {}) {
  apply_state_record(s, reply);
  return s;
}

TEST(StatusFold, BatteryEstimateFromTheDividerReading) {
  struct Case {
    int raw, mv, pct;
  };
  // Each row pairs a raw divider reading with the millivolts and percent it must give; percent
  // stays within 0 to 100 and a zero reading gives 0 mV.
  for (auto c : {Case{1200, 3634, 40}, Case{3000, 3225, 0}, Case{4095, 4402, 100}, Case{0, 0, 0}, Case{500, 537, 0},
                 Case{2199, 6659, 100}}) {
    auto s = info({{"bat_raw", c.raw}});
    EXPECT_EQ(s.bat_raw, c.raw);
    EXPECT_EQ(s.battery_mv, c.mv) << c.raw;
    EXPECT_EQ(s.battery_pct, c.pct) << c.raw;
  }
  // The raw value is still stored; only the derived millivolts stay 0.
  EXPECT_EQ(info({{"bat_raw", -5}}).battery_mv, 0) << "a negative reading is not a count";
  // A reading above the 32-bit range saturates to INT32_MAX.
  EXPECT_EQ(info({{"bat_raw", 1e12}}).bat_raw, INT32_MAX);
}

TEST(StatusFold, CountsTextsAndFlagsTakeOnlyTheirKind) {
  struct Case {
    J reply;
    int volume;
  };
  Snapshot start;
  start.volume = 80;
  // Volume clamps 150 to 100, ignores negative and string values, truncates 42.9 to 42, and
  // prefers audio.volume over a top-level volume.
  for (auto c : {Case{{{"volume", 150}}, 100}, Case{{{"volume", -3}}, 80}, Case{{{"volume", "70"}}, 80},
                 Case{{{"volume", 42.9}}, 42}, Case{{{"audio", {{"volume", 12}}}}, 12},
                 Case{{{"volume", 30}, {"audio", {{"volume", 12}}}}, 12}}) {
    EXPECT_EQ(state(c.reply, start).volume, c.volume) << c.reply.dump();
  }
  // A huge number saturates the 64-bit counter, a number is no firmware text and "yes" is no
  // boolean, so those fields keep their defaults.
  auto s = state({{"notification_seq", 1.9e30}, {"fw_version", 5}, {"muted", "yes"}, {"detail", ""}});
  EXPECT_EQ(s.notification_seq, UINT64_MAX);
  EXPECT_EQ(s.fw_version, "");
  EXPECT_FALSE(s.muted);
  start.detail = "old";
  EXPECT_EQ(state({{"detail", ""}}, start).detail, "") << "an empty string still replaces a text";
}

TEST(StatusFold, MacAddressRules) {
  Snapshot start;
  start.device_mac = "keep";
  struct Case {
    J reply;
    const char* mac;
    bool via_info;
  };
  // device_mac is trimmed and lower-cased; a blank string keeps the old value and hides mac, while
  // a non-string lets mac be used.
  const Case cases[] = {
      {{{"device_mac", "  AA:BB:CC:DD:EE:FF "}}, "aa:bb:cc:dd:ee:ff", false},
      {{{"device_mac", "  "}, {"mac", "11:22:33:44:55:66"}}, "keep", false},
      {{{"device_mac", 7}, {"mac", "11:22:33:44:55:6A"}}, "11:22:33:44:55:6a", false},
      {{{"sta_mac", "01:02:03:04:05:06"}}, "01:02:03:04:05:06", true},
      {{{"net", {{"sta_mac", "0A:0B:0C:0D:0E:0F"}}}}, "0a:0b:0c:0d:0e:0f", true},
      {{{"extra", {{"device_mac", ""}}}}, "", true},
      {{{"extra", {{"device_mac", " AB "}}}}, " ab ", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ((c.via_info ? info(c.reply, start) : state(c.reply, start)).device_mac, c.mac) << c.reply.dump();
}

TEST(StatusFold, InfoObjectMembers) {
  // INFO spreads its members over env, net and extra; light_raw feeds ambient_light_raw,
  // menu_running_slot feeds running_partition and extra.volume of 101 is clamped to 100.
  auto s = info(J::parse(R"({
    "fw_variant": "parley-clock", "fw_version": "1.0.7", "ui_state": "HOME", "fb_crc32": "1A2B",
    "charging": true, "light_raw": 321,
    "env": {"valid": true, "sensor": "SHT40", "temp_c": 22.5, "rh_pct": 40},
    "net": {"ssid": "desk", "ip": "192.168.1.40", "is_ap": false},
    "extra": {"device_paired": false, "active_index": 2, "dark_quiet": true, "menu_running_slot": "ota_0",
              "menu_other_valid": true, "voice_state": "CLIP_READY", "voice_clip_seq": 3, "volume": 101,
              "clock_hhmm": "07:30", "role_codex": "fox", "partner_dialogue": true}
  })"));
  EXPECT_EQ(s.fw_variant, "parley-clock");
  EXPECT_EQ(s.fb_crc32, "1A2B");
  EXPECT_EQ(s.ambient_light_raw, 321);
  EXPECT_TRUE(s.env_valid);
  EXPECT_EQ(s.env_sensor, "SHT40");
  EXPECT_DOUBLE_EQ(s.rh_pct, 40.0);
  EXPECT_EQ(s.wifi_ip, "192.168.1.40");
  // device_paired is optional, so an explicit false differs from an absent flag.
  EXPECT_EQ(s.device_paired, std::optional<bool>(false));
  EXPECT_EQ(s.active_index, 2u);
  EXPECT_TRUE(s.dark_quiet_mode);
  EXPECT_EQ(s.running_partition, "ota_0");
  EXPECT_TRUE(s.other_valid);
  EXPECT_EQ(s.voice_clip_seq, 3u);
  EXPECT_EQ(s.volume, 100);
  EXPECT_EQ(s.clock_hhmm, "07:30");
  EXPECT_EQ(s.role_codex, "fox");
  EXPECT_TRUE(s.partner_dialogue);
  EXPECT_EQ(info(J::array({1, 2})).fw_variant, "") << "a reply that is not an object changes nothing";
}

TEST(StatusFold, StatusObjectAliasesAndFallbacks) {
  struct Case {
    const char* reply;
    std::function<void(const Snapshot&)> check;
  };
  // Starting from known temperature and humidity shows when a reply leaves those readings
  // untouched.
  Snapshot warm;
  warm.temp_c = 19;
  warm.rh_pct = 30;
  const Case cases[] = {
      {R"({"dark_quiet": true})", [](auto& s) { EXPECT_TRUE(s.dark_quiet_mode); }},
      {R"({"dark_quiet_mode": false, "dark_quiet": true})", [](auto& s) { EXPECT_FALSE(s.dark_quiet_mode); }},
      {R"({"env_valid": false, "temp_c": 30})",
       [](auto& s) {
         EXPECT_FALSE(s.env_valid);
         EXPECT_DOUBLE_EQ(s.temp_c, 19);
       }},
      {R"({"env_valid": true, "temp_c": 30, "rh_pct": 55.5})",
       [](auto& s) {
         EXPECT_TRUE(s.env_valid);
         EXPECT_DOUBLE_EQ(s.temp_c, 30);
         EXPECT_DOUBLE_EQ(s.rh_pct, 55.5);
       }},
      {R"({"env": 5, "env_valid": true, "temp_c": 30})", [](auto& s) { EXPECT_FALSE(s.env_valid); }},
      {R"({"pomodoro": {"active": true, "phase": "BREAK", "preset_min": 5, "remaining_s": 61, "completed_sessions": 2},
           "pomo_active": false, "pomo_remaining_s": 9})",
       [](auto& s) {
         EXPECT_TRUE(s.pomo_active);
         EXPECT_EQ(s.pomo_phase, "BREAK");
         EXPECT_EQ(s.pomo_remaining_s, 61u);
         EXPECT_EQ(s.pomo_completed, 2u);
       }},
      {R"({"pomo_active": true, "pomo_remaining_s": 9})",
       [](auto& s) {
         EXPECT_TRUE(s.pomo_active);
         EXPECT_EQ(s.pomo_remaining_s, 9u);
       }},
      {R"({"notification_seq": 4, "notification_msg": "a", "notification": {"seq": 5, "message": "b"}})",
       [](auto& s) {
         EXPECT_EQ(s.notification_seq, 5u);
         EXPECT_EQ(s.notification_msg, "b");
       }},
      {R"({"voice": {"clip_seq": "x", "voice_clip_seq": 8, "decision": "SEND", "transcript": "hi"}})",
       [](auto& s) {
         EXPECT_EQ(s.voice_clip_seq, 8u);
         EXPECT_EQ(s.voice_decision, "SEND");
         EXPECT_EQ(s.voice_transcript, "hi");
       }},
      {R"({"persona": {"id": "fox", "name": "Sparky"}, "avatar": {"id": "owl", "mood": "sleepy"}})",
       [](auto& s) {
         EXPECT_EQ(s.avatar_id, "fox");
         EXPECT_EQ(s.avatar_name, "Sparky");
         EXPECT_EQ(s.avatar_mood, "");
       }},
      {R"({"avatar": {"avatar_id": "owl", "id": "x", "custom_avatar_ready": true}})",
       [](auto& s) {
         EXPECT_EQ(s.avatar_id, "owl");
         EXPECT_TRUE(s.custom_avatar_ready);
       }},
      {R"({"role_claude": "a", "roles": {"claude": "b", "role_codex": "c"}})",
       [](auto& s) {
         EXPECT_EQ(s.role_claude, "b");
         EXPECT_EQ(s.role_codex, "c");
       }},
      {R"({"chaching": {"active": true, "amount_display": "$12"}, "page": 3, "knob_mode": "volume",
           "storage": "SD 2GB", "recording": true, "battery_mv": 3900, "battery_pct": 77})",
       [](auto& s) {
         EXPECT_TRUE(s.chaching_active);
         EXPECT_EQ(s.chaching_amount, "$12");
         EXPECT_EQ(s.quillon_page, 3u);
         EXPECT_EQ(s.quillon_knob_mode, "volume");
         EXPECT_EQ(s.recorder_storage, "SD 2GB");
         EXPECT_TRUE(s.recorder_active);
         EXPECT_EQ(s.battery_mv, 3900);
         EXPECT_EQ(s.battery_pct, 77);
       }},
  };
  for (const auto& c : cases) c.check(state(J::parse(c.reply), warm));
}

// A sessions array replaces the old three rows entirely; an element that is not an object still
// becomes a default row.
TEST(StatusFold, SessionRowsReplaceTheListWhole) {
  Snapshot start;
  start.sessions.resize(3);
  auto s = state(J::parse(R"({"sessions": [
      {"slot": 1, "session_id": "s1", "agent": "claude", "event": "Stop", "summary": "done", "content_seq": 9,
       "scroll_line": 5000000000, "updated_at_s": 1700000000, "awaiting_permission": true, "next_step": "x"},
      7]})"),
                 start);
  ASSERT_EQ(s.sessions.size(), 2u);
  EXPECT_EQ(s.sessions[0].slot, 1u);
  EXPECT_EQ(s.sessions[0].risk_level, "LOW");
  // A scroll line above 32 bits saturates to UINT32_MAX, and a missing risk level defaults to
  // "LOW".
  EXPECT_EQ(s.sessions[0].scroll_line, UINT32_MAX);
  EXPECT_EQ(s.sessions[0].updated_at_s, 1700000000u);
  EXPECT_TRUE(s.sessions[0].awaiting_permission);
  EXPECT_EQ(s.sessions[0].next_step, "") << "the next step is not read from the clock";
  EXPECT_EQ(s.sessions[1].session_id, "");
  EXPECT_EQ(s.sessions[1].risk_level, "LOW");
  // A sessions value that is not an array leaves the old list.
  EXPECT_EQ(state({{"sessions", "none"}}, start).sessions.size(), 3u);
}

TEST(StatusFold, SlotReportAndGaps) {
  Snapshot s;
  s.other_valid = true;
  s.running_partition = "ota_1";
  // An empty report still creates slot data: ok is true, the pull state is "idle", the catalog is
  // empty and other_valid turns false.
  apply_ota_slots(s, J::object());
  ASSERT_TRUE(s.ota_slots);
  EXPECT_TRUE(s.ota_slots->ok);
  EXPECT_EQ(s.ota_slots->pull_state, "idle");
  EXPECT_TRUE(s.ota_slots->catalog.empty());
  EXPECT_FALSE(s.other_valid);
  EXPECT_EQ(s.running_partition, "ota_1") << "empty report texts keep the snapshot's";

  // A non-object catalog entry becomes an entry with empty fields instead of being dropped.
  apply_ota_slots(s, J::parse(R"({"ok": false, "other_partition": "ota_0", "other_valid": true, "pull_state":
      "downloading", "pull_progress": 40, "catalog": [{"variant": "parley-clock", "path": "/p"}, 3]})"));
  EXPECT_FALSE(s.ota_slots->ok);
  EXPECT_EQ(s.other_partition, "ota_0");
  EXPECT_TRUE(s.other_valid);
  EXPECT_EQ(s.ota_slots->pull_progress, 40);
  ASSERT_EQ(s.ota_slots->catalog.size(), 2u);
  EXPECT_EQ(s.ota_slots->catalog[0].path, "/p");
  EXPECT_EQ(s.ota_slots->catalog[1].variant, "");

  Snapshot g;
  g.wifi_ssid = "mine";
  // Gaps fill only fields still empty: the MAC is lower-cased, running_partition and ota_base_url
  // are filled, and the existing wifi_ssid is kept.
  apply_status_gaps(g, J::parse(R"({"mac": "AA:00:00:00:00:01", "running_partition": "factory",
      "config": {"wifi_ssid": "theirs", "ota_base_url": "http://ota"}})"));
  EXPECT_EQ(g.device_mac, "aa:00:00:00:00:01");
  EXPECT_EQ(g.running_partition, "factory");
  EXPECT_EQ(g.wifi_ssid, "mine");
  EXPECT_EQ(g.ota_base_url, "http://ota");
}

TEST(StatusFold, LocalTalkTurnBelongsToTheFirstLinkThatReportsIt) {
  // The challenge is 32 lower-case hex characters.
  const std::string challenge = "0123456789abcdef0123456789abcdef";
  Snapshot s;
  s.via = "usb";
  // The snapshot arrived over USB, so the first INFO record with a turn claims it for "usb".
  apply_info_record(s, {{"extra", {{"local_talk_seq", 7}, {"local_talk_host_state", "ready"},
                                   {"local_talk_lan_challenge", challenge}}}});
  EXPECT_EQ(s.local_talk_seq, 7u);
  EXPECT_EQ(s.local_talk_turn_transport, "usb");
  EXPECT_EQ(s.local_talk_host_state, "ready");
  EXPECT_EQ(s.local_talk_lan_challenge, challenge);
  // This LAN reply arrives after USB has claimed the turn.
  apply_local_talk_fields(s, {{"local_talk_host_state", "busy"}, {"local_talk_seq", 9}, {"local_talk_lan_ready", true},
                              {"local_talk_lan_challenge", "0123456789ABCDEF0123456789ABCDEF"}},
                          "lan");
  EXPECT_EQ(s.local_talk_host_state, "ready") << "the LAN reply cannot overwrite the USB turn";
  EXPECT_EQ(s.local_talk_seq, 7u);
  EXPECT_TRUE(s.local_talk_lan_ready) << "the flags are taken whoever owns the turn";
  EXPECT_EQ(s.local_talk_lan_challenge, "") << "an upper-case challenge empties the field";

  Snapshot other;
  other.via = "usb";
  // The reply names "lan" as the turn's transport, so a USB fold does not take the sequence,
  // though other fields are read.
  apply_local_talk_fields(other, {{"local_talk_seq", 4}, {"local_talk_turn_transport", "lan"}, {"local_talk_role", "r"}},
                          "usb");
  EXPECT_EQ(other.local_talk_seq, 0u) << "a turn meant for the other link is not claimed";
  EXPECT_EQ(other.local_talk_role, "r");
  apply_local_talk_fields(other, {{"local_talk_seq", 4.0}, {"local_talk_role", "q"}}, "lan");
  EXPECT_EQ(other.local_talk_seq, 0u) << "a fractional number is no turn";
  EXPECT_EQ(other.local_talk_role, "q");

  Snapshot over_lan;
  over_lan.via = "http";
  // Over "http" the INFO fold stops before the local-talk fields, yet earlier extra members such
  // as task_image_waiting are still read.
  apply_info_record(over_lan, {{"extra", {{"local_talk_seq", 3}, {"local_talk_role", "r"}, {"task_image_waiting", true}}}});
  EXPECT_EQ(over_lan.local_talk_seq, 0u) << "an INFO read over the LAN stops before the turn rule";
  EXPECT_EQ(over_lan.local_talk_role, "");
  EXPECT_TRUE(over_lan.task_image_waiting);
}

}  // namespace
}  // namespace kh

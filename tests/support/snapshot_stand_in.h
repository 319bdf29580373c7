/*
 * Groups the snapshot's data as one flat Snapshot whose nested parts are a list of SessionRow and
 * an optional SlotReport, which in turn holds CatalogRow entries. Every field starts at zero,
 * false or empty, so a test sets only the members its case needs. The std::optional members keep
 * "not reported" apart from a reported false or empty value.
 */
#pragma once
// A record with the clock state snapshot's members, for exercising the snapshot folding and the
// tick's rules on their own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kh::test {

// One session entry of Snapshot::sessions. All its counters start at zero.
struct SessionRow {
  uint64_t slot = 0;
  std::string session_id, agent, repo, branch, event, tool, command, summary, detail, risk_level;
  bool awaiting_permission = false;
  uint64_t content_seq = 0;
  uint32_t scroll_line = 0, total_lines = 0;
  uint64_t tokens = 0, cost_cents = 0, updated_at_s = 0;
  std::string next_step;
};

// One entry of SlotReport::catalog, as three plain strings.
struct CatalogRow {
  std::string variant, title, path;
};

// Held in Snapshot::ota_slots only when present. An absent report is std::nullopt, not a
// SlotReport with ok left false.
struct SlotReport {
  bool ok = false;
  std::string running_partition, running_variant, running_version, other_partition;
  bool other_valid = false;
  std::string other_label, other_version, ota_base_url;
  bool is_ap = false;
  std::string pull_state;
  int32_t pull_progress = 0;
  uint64_t pull_received_kb = 0, pull_total_kb = 0;
  std::string pull_target, pull_error;
  std::vector<CatalogRow> catalog;
};

// The defaults describe a disconnected clock with no sessions, no slot report and no error.
struct Snapshot {
  bool connected = false;
  std::string via, endpoint, usb_port;
  std::vector<std::string> available_usb_ports;
  std::string fw_variant, fw_version, ui_state, fb_crc32;
  uint64_t active_index = 0, session_count = 0;
  bool dark_quiet_mode = false;
  int32_t ambient_light_raw = 0;
  bool confirm_pending = false;
  uint64_t notification_seq = 0;
  std::string notification_msg;
  bool env_valid = false;
  std::string env_sensor;
  double temp_c = 0, rh_pct = 0;
  int32_t bat_raw = 0, battery_mv = 0, battery_pct = 0;
  bool charging = false, pwr_sup = false, rwdt_armed = false;
  std::string wifi_ssid, wifi_ip;
  bool is_ap = false, pomo_active = false;
  std::string pomo_phase;
  uint32_t pomo_preset_min = 0;
  uint64_t pomo_remaining_s = 0, pomo_completed = 0;
  bool chaching_active = false;
  std::string chaching_amount;
  bool audio_ready = false, touch_ready = false, tts_enabled = false, rich_card_active = false;
  std::string detail;
  uint8_t volume = 0;
  bool muted = false;
  std::string voice_state;
  // The counters start at zero, so a test that raises one of them models a single change from that
  // baseline.
  uint64_t voice_clip_seq = 0, voice_clip_bytes = 0, voice_decision_seq = 0, local_talk_seq = 0;
  std::string local_talk_host_state;
  bool task_image_waiting = false;
  std::string local_talk_role, role_display_name, local_talk_transport, local_talk_turn_transport;
  bool local_talk_lan_ready = false, local_talk_lan_ws = false;
  std::string local_talk_lan_challenge;
  bool partner_dialogue = false;
  std::string partner_dialogue_state, voice_decision, voice_transcript, avatar_id, avatar_name, avatar_greeting,
      avatar_mood, clock_hhmm;
  bool custom_avatar_ready = false;
  std::string role_claude, role_codex, role_antigravity, running_partition, other_partition;
  bool other_valid = false;
  std::string other_label, ota_base_url, device_mac;
  // Three states: no value when not reported, or a reported true or false.
  std::optional<bool> device_paired;
  uint32_t quillon_page = 0;
  std::string quillon_knob_mode, recorder_storage;
  bool recorder_active = false;
  std::vector<SessionRow> sessions;
  // Empty unless a test fills it. Code reading it must check has_value first.
  std::optional<SlotReport> ota_slots;
  // No value means no error. An empty string here is still a present error.
  std::optional<std::string> last_error;
};

}  // namespace kh::test

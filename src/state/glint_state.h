#pragma once
// The snapshot of the connected clock as the front end sees it, published as "glint://state".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"

namespace kh {

struct AppState;

// One coding-agent session row.
struct GlintSession {
  std::uint64_t slot = 0;
  std::string session_id;
  std::string agent;
  std::string repo;
  std::string branch;
  std::string event;
  std::string tool;
  std::string command;
  std::string summary;
  std::string detail;
  std::string risk_level;
  bool awaiting_permission = false;
  std::uint64_t content_seq = 0;
  std::uint32_t scroll_line = 0;
  std::uint32_t total_lines = 0;
  std::uint64_t tokens = 0;
  std::uint64_t cost_cents = 0;
  std::uint64_t updated_at_s = 0;
  std::string next_step;
  // From the hook event; kept for the clock's task pictures, never sent to the front end.
  std::optional<std::string> task_workspace;
  std::vector<std::string> local_images;

  static const json_record::RecordLayout<GlintSession>& record_layout();
  bool operator==(const GlintSession&) const = default;
};

// One row of the clock's firmware catalogue.
struct OtaCatalogEntry {
  std::string variant;
  std::string title;
  std::string path;

  static const json_record::RecordLayout<OtaCatalogEntry>& record_layout();
  bool operator==(const OtaCatalogEntry&) const = default;
};

// The firmware slot report.
struct OtaSlots {
  bool ok = false;
  std::string running_partition;
  std::string running_variant;
  std::string running_version;
  std::string other_partition;
  bool other_valid = false;
  std::string other_label;
  std::string other_version;
  std::string ota_base_url;
  bool is_ap = false;
  std::string pull_state;
  std::int32_t pull_progress = 0;
  std::uint64_t pull_received_kb = 0;
  std::uint64_t pull_total_kb = 0;
  std::string pull_target;
  std::string pull_error;
  std::vector<OtaCatalogEntry> catalog;

  static const json_record::RecordLayout<OtaSlots>& record_layout();
  bool operator==(const OtaSlots&) const = default;
};

// Which event counters the clock's replies held. A counter the clock left out reads 0 in the
// snapshot; change detection must not take that 0 for a restart. Not published.
struct CounterReports {
  bool notification_seq = true;
  bool voice_clip_seq = true;
  bool voice_decision_seq = true;
  bool operator==(const CounterReports&) const = default;
};

struct GlintState {
  bool connected = false;
  std::string via;
  std::string endpoint;
  std::string usb_port;
  std::vector<std::string> available_usb_ports;
  std::string fw_variant;
  std::string fw_version;
  std::string ui_state;
  std::string fb_crc32;
  std::uint64_t active_index = 0;
  std::uint64_t session_count = 0;
  bool dark_quiet_mode = false;
  std::int32_t ambient_light_raw = 0;
  bool confirm_pending = false;
  std::uint64_t notification_seq = 0;
  std::string notification_msg;
  bool env_valid = false;
  std::string env_sensor;
  double temp_c = 0;
  double rh_pct = 0;
  std::int32_t bat_raw = 0;
  std::int32_t battery_mv = 0;
  std::int32_t battery_pct = 0;
  bool charging = false;
  bool pwr_sup = false;
  bool rwdt_armed = false;
  std::string wifi_ssid;
  std::string wifi_ip;
  bool is_ap = false;
  bool pomo_active = false;
  std::string pomo_phase;
  std::uint32_t pomo_preset_min = 0;
  std::uint64_t pomo_remaining_s = 0;
  std::uint64_t pomo_completed = 0;
  bool chaching_active = false;
  std::string chaching_amount;
  bool audio_ready = false;
  bool touch_ready = false;
  bool tts_enabled = false;
  bool rich_card_active = false;
  std::string detail;
  std::uint8_t volume = 0;
  bool muted = false;
  std::string voice_state;
  std::uint64_t voice_clip_seq = 0;
  std::uint64_t voice_clip_bytes = 0;
  std::uint64_t voice_decision_seq = 0;
  std::uint64_t local_talk_seq = 0;
  std::string local_talk_host_state;
  bool task_image_waiting = false;
  std::string local_talk_role;
  std::string role_display_name;
  std::string local_talk_transport;
  std::string local_talk_turn_transport;
  bool local_talk_lan_ready = false;
  bool local_talk_lan_ws = false;
  std::string local_talk_lan_challenge;
  bool partner_dialogue = false;
  std::string partner_dialogue_state;
  std::string voice_decision;
  std::string voice_transcript;
  std::string avatar_id;
  std::string avatar_name;
  std::string avatar_greeting;
  std::string avatar_mood;
  std::string clock_hhmm;
  bool custom_avatar_ready = false;
  std::string role_claude;
  std::string role_codex;
  std::string role_antigravity;
  std::string running_partition;
  std::string other_partition;
  bool other_valid = false;
  std::string other_label;
  std::string ota_base_url;
  std::string device_mac;
  std::optional<bool> device_paired;
  std::uint32_t quillon_page = 0;
  std::string quillon_knob_mode;
  std::string recorder_storage;
  bool recorder_active = false;
  std::vector<GlintSession> sessions;
  std::optional<OtaSlots> ota_slots;
  std::optional<std::string> last_error;
  // The clock's USB port (the preferred port, or one whose USB device is the clock's) while the USB
  // leg fails because this account may not open it: the front end shows the way to access from
  // this, not from the text of `last_error`.
  std::optional<std::string> usb_access_denied_port;
  CounterReports counters_reported;

  static const json_record::RecordLayout<GlintState>& record_layout();
  // Field-wise equality; NaN readings compare unequal, as numbers do.
  bool operator==(const GlintState&) const = default;
};

// The snapshot as one JSON object, keys in declaration order; a non-finite reading is null.
nlohmann::ordered_json glint_state_json(const GlintState& state);
// The same as compact text, as the event carries it.
std::string glint_state_text(const GlintState& state);

// A copy of the shared snapshot; the initial value when an earlier writer failed holding the lock.
GlintState glint_state_snapshot(const AppState& state);

// Sends the snapshot to every front end as "glint://state".
Status emit_glint_state(AppState& state, const GlintState& snapshot);

}  // namespace kh

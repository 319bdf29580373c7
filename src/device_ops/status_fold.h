#pragma once
// How the clock's four status replies fill the clock state snapshot: the INFO object, the status
// object (MCP "status" over USB, the agent state over the LAN), the A/B slot report and the
// "/api/status" gaps. Each member has a kind; a member that is absent or of another kind leaves
// the field alone, and later members overwrite earlier ones. Nothing here fails or talks to the
// clock.
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kh {

using nlohmann::json;

// The member `key` of `obj` when `obj` is an object holding it; nullptr otherwise.
const json* status_member(const json& obj, std::string_view key);

// The reading kinds. Each returns true when it replaced the field.
bool take_text(std::string& field, const json& obj, std::string_view key);
bool take_flag(bool& field, const json& obj, std::string_view key);
bool take_flag(std::optional<bool>& field, const json& obj, std::string_view key);
bool take_real(double& field, const json& obj, std::string_view key);
// Counts: integers of 0 or more, or fractions of 0 or more truncated toward zero; too large
// saturates at the field's maximum. Negative numbers and other kinds are not taken.
bool take_count(uint64_t& field, const json& obj, std::string_view key);
bool take_count(uint32_t& field, const json& obj, std::string_view key);
bool take_count(int32_t& field, const json& obj, std::string_view key);
// A count capped at 100 (the speaker volume).
bool take_percent(uint8_t& field, const json& obj, std::string_view key);
// The first of `keys` that holds a string decides: when it is not blank it replaces the field,
// trimmed and with ASCII capitals lowered; when it is blank the field stays.
bool take_mac(std::string& field, const json& obj, std::initializer_list<std::string_view> keys);
// "A, else B": the first key whose member is of the field's kind.
bool take_text_else(std::string& field, const json& obj, std::initializer_list<std::string_view> keys);
bool take_count_else(uint64_t& field, const json& obj, std::initializer_list<std::string_view> keys);
bool take_flag_else(bool& field, const json& obj, std::initializer_list<std::string_view> keys);

std::optional<uint64_t> read_count(const json& value);

// The battery estimate from the 12-bit reading of the battery divider.
struct BatteryEstimate {
  int32_t millivolts = 0;
  int32_t percent = 0;
};
BatteryEstimate estimate_battery(int64_t raw);

// Exactly 32 lower-case hexadecimal digits: the form of the clock's LAN challenge.
bool is_lan_challenge_text(std::string_view text);

// ---- Folding into a snapshot. `Snapshot` is the clock state snapshot record; its session rows
// and slot report are the element types of its `sessions` and `ota_slots` members.

// The local-talk members, from the INFO object's "extra" ("usb") or the LAN state ("lan"). Within
// one refresh the first link that reports a running turn owns the turn's fields.
template <class Snapshot>
void apply_local_talk_fields(Snapshot& s, const json& reply, std::string_view label) {
  if (!reply.is_object()) return;
  take_flag(s.task_image_waiting, reply, "task_image_waiting");
  take_flag(s.local_talk_lan_ws, reply, "local_talk_lan_ws");
  take_flag(s.local_talk_lan_ready, reply, "local_talk_lan_ready");
  if (const json* challenge = status_member(reply, "local_talk_lan_challenge"); challenge && challenge->is_string()) {
    const auto& text = challenge->get_ref<const std::string&>();
    s.local_talk_lan_challenge = is_lan_challenge_text(text) ? text : std::string();
  }
  if (label == "usb" && s.via == "http") return;

  uint64_t seq = 0;
  if (const json* v = status_member(reply, "local_talk_seq"); v && v->is_number_integer() && read_count(*v))
    seq = *read_count(*v);
  std::optional<std::string> turn;
  if (const json* v = status_member(reply, "local_talk_turn_transport"); v && v->is_string()) turn = v->get<std::string>();

  bool apply_texts;
  if (seq != 0 && s.local_talk_seq == 0) {
    if (!(turn && *turn != label)) {
      s.local_talk_seq = seq;
      s.local_talk_turn_transport = std::string(label);
    }
    apply_texts = true;
  } else if (s.local_talk_seq == 0) {
    apply_texts = true;
  } else {
    apply_texts = s.local_talk_turn_transport == label;
  }
  if (!apply_texts) return;
  take_text(s.local_talk_host_state, reply, "local_talk_host_state");
  take_text(s.local_talk_role, reply, "local_talk_role");
  take_text(s.role_display_name, reply, "role_display_name");
  take_text(s.local_talk_transport, reply, "local_talk_transport");
}

// The INFO object ("@@HIL_INFO:" over USB, "/api/v1/hil/info" over the LAN).
template <class Snapshot>
void apply_info_record(Snapshot& s, const json& info) {
  if (!info.is_object()) return;
  take_mac(s.device_mac, info, {"device_mac", "mac", "sta_mac"});
  take_text(s.fw_variant, info, "fw_variant");
  take_text(s.fw_version, info, "fw_version");
  take_text(s.ui_state, info, "ui_state");
  take_text(s.fb_crc32, info, "fb_crc32");
  take_flag(s.charging, info, "charging");
  take_flag(s.pwr_sup, info, "pwr_sup");
  take_flag(s.rwdt_armed, info, "rwdt_armed");
  take_count(s.ambient_light_raw, info, "light_raw");
  if (take_count(s.bat_raw, info, "bat_raw")) {
    auto battery = estimate_battery(s.bat_raw);
    s.battery_mv = battery.millivolts;
    s.battery_pct = battery.percent;
  }
  if (const json* env = status_member(info, "env"); env && env->is_object()) {
    take_flag(s.env_valid, *env, "valid");
    take_text(s.env_sensor, *env, "sensor");
    take_real(s.temp_c, *env, "temp_c");
    take_real(s.rh_pct, *env, "rh_pct");
  }
  if (const json* net = status_member(info, "net"); net && net->is_object()) {
    take_text(s.wifi_ssid, *net, "ssid");
    take_text(s.wifi_ip, *net, "ip");
    take_mac(s.device_mac, *net, {"mac", "sta_mac"});
    take_flag(s.is_ap, *net, "is_ap");
  }
  const json* extra = status_member(info, "extra");
  if (!extra || !extra->is_object()) return;
  const json& x = *extra;
  if (const json* mac = status_member(x, "device_mac"); mac && mac->is_string()) {
    // Lowered as sent, without trimming: an empty text empties the field.
    std::string text = mac->get<std::string>();
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    s.device_mac = text;
  }
  take_flag(s.device_paired, x, "device_paired");
  take_count(s.active_index, x, "active_index");
  take_count(s.session_count, x, "session_count");
  take_flag(s.dark_quiet_mode, x, "dark_quiet");
  take_text(s.running_partition, x, "menu_running_slot");
  take_flag(s.other_valid, x, "menu_other_valid");
  take_text(s.other_label, x, "menu_other_label");
  take_flag(s.audio_ready, x, "audio_ready");
  take_flag(s.touch_ready, x, "touch_ready");
  take_flag(s.tts_enabled, x, "tts_enabled");
  take_flag(s.rich_card_active, x, "rich_card_active");
  take_text(s.voice_state, x, "voice_state");
  take_count(s.voice_clip_seq, x, "voice_clip_seq");
  take_count(s.voice_clip_bytes, x, "voice_clip_bytes");
  take_count(s.voice_decision_seq, x, "voice_decision_seq");
  apply_local_talk_fields(s, x, "usb");
  take_flag(s.partner_dialogue, x, "partner_dialogue");
  take_text(s.partner_dialogue_state, x, "partner_dialogue_state");
  take_text(s.voice_decision, x, "voice_decision");
  take_text(s.voice_transcript, x, "voice_transcript");
  take_percent(s.volume, x, "volume");
  take_flag(s.muted, x, "muted");
  take_text(s.avatar_id, x, "avatar_id");
  take_text(s.avatar_name, x, "avatar_name");
  take_text(s.avatar_greeting, x, "avatar_greeting");
  take_text(s.avatar_mood, x, "avatar_mood");
  take_text(s.clock_hhmm, x, "clock_hhmm");
  take_flag(s.custom_avatar_ready, x, "custom_avatar_ready");
  take_text(s.role_claude, x, "role_claude");
  take_text(s.role_codex, x, "role_codex");
  take_text(s.role_antigravity, x, "role_antigravity");
}

// One session row from an element of a "sessions" array; an element that is not an object gives
// a row of defaults.
template <class Row>
Row session_row_from_json(const json& e) {
  Row row{};
  row.risk_level = "LOW";
  take_count(row.slot, e, "slot");
  take_text(row.session_id, e, "session_id");
  take_text(row.agent, e, "agent");
  take_text(row.repo, e, "repo");
  take_text(row.branch, e, "branch");
  take_text(row.event, e, "event");
  take_text(row.tool, e, "tool");
  take_text(row.command, e, "command");
  take_text(row.summary, e, "summary");
  take_text(row.detail, e, "detail");
  take_text(row.risk_level, e, "risk_level");
  take_flag(row.awaiting_permission, e, "awaiting_permission");
  take_count(row.content_seq, e, "content_seq");
  take_count(row.scroll_line, e, "scroll_line");
  take_count(row.total_lines, e, "total_lines");
  take_count(row.tokens, e, "tokens");
  take_count(row.cost_cents, e, "cost_cents");
  take_count(row.updated_at_s, e, "updated_at_s");
  return row;
}

// The status object.
template <class Snapshot>
void apply_state_record(Snapshot& s, const json& st) {
  if (!st.is_object()) return;
  take_flag(s.device_paired, st, "device_paired");
  take_mac(s.device_mac, st, {"device_mac", "mac", "sta_mac"});
  take_text(s.fw_variant, st, "fw_variant");
  take_text(s.fw_version, st, "fw_version");
  take_text(s.ui_state, st, "ui_state");
  take_text(s.wifi_ip, st, "wifi_ip");
  take_flag(s.is_ap, st, "is_ap");
  take_count(s.quillon_page, st, "page");
  take_text(s.quillon_knob_mode, st, "knob_mode");
  take_text(s.recorder_storage, st, "storage");
  take_flag(s.recorder_active, st, "recording");
  take_count(s.active_index, st, "active_index");
  take_count(s.session_count, st, "session_count");
  take_flag_else(s.dark_quiet_mode, st, {"dark_quiet_mode", "dark_quiet"});
  take_count(s.ambient_light_raw, st, "ambient_light_raw");
  take_flag(s.confirm_pending, st, "confirm_pending");
  take_flag(s.pwr_sup, st, "pwr_sup");
  take_flag(s.rwdt_armed, st, "rwdt_armed");
  take_count(s.battery_mv, st, "battery_mv");
  take_count(s.battery_pct, st, "battery_pct");
  take_flag(s.charging, st, "charging");
  take_count(s.notification_seq, st, "notification_seq");
  take_text(s.notification_msg, st, "notification_msg");
  if (const json* n = status_member(st, "notification"); n && n->is_object()) {
    take_count(s.notification_seq, *n, "seq");
    take_text(s.notification_msg, *n, "message");
  }
  if (const json* env = status_member(st, "env")) {
    if (env->is_object()) {
      take_flag(s.env_valid, *env, "valid");
      take_text(s.env_sensor, *env, "sensor");
      take_real(s.temp_c, *env, "temp_c");
      take_real(s.rh_pct, *env, "rh_pct");
    }
  } else if (const json* valid = status_member(st, "env_valid"); valid && valid->is_boolean() && valid->get<bool>()) {
    s.env_valid = true;
    take_real(s.temp_c, st, "temp_c");
    take_real(s.rh_pct, st, "rh_pct");
  }
  if (const json* pomo = status_member(st, "pomodoro")) {
    if (pomo->is_object()) {
      take_flag(s.pomo_active, *pomo, "active");
      take_text(s.pomo_phase, *pomo, "phase");
      take_count(s.pomo_preset_min, *pomo, "preset_min");
      take_count(s.pomo_remaining_s, *pomo, "remaining_s");
      take_count(s.pomo_completed, *pomo, "completed_sessions");
    }
  } else {
    take_flag(s.pomo_active, st, "pomo_active");
    take_count(s.pomo_remaining_s, st, "pomo_remaining_s");
  }
  if (const json* ch = status_member(st, "chaching"); ch && ch->is_object()) {
    take_flag(s.chaching_active, *ch, "active");
    take_text(s.chaching_amount, *ch, "amount_display");
  }
  take_flag(s.audio_ready, st, "audio_ready");
  take_flag(s.touch_ready, st, "touch_ready");
  take_flag(s.tts_enabled, st, "tts_enabled");
  take_flag(s.rich_card_active, st, "rich_card_active");
  take_text(s.detail, st, "detail");
  take_percent(s.volume, st, "volume");
  take_flag(s.muted, st, "muted");
  if (const json* audio = status_member(st, "audio"); audio && audio->is_object()) {
    take_percent(s.volume, *audio, "volume");
    take_flag(s.muted, *audio, "muted");
  }
  take_text(s.voice_state, st, "voice_state");
  take_count(s.voice_clip_seq, st, "voice_clip_seq");
  take_count(s.voice_clip_bytes, st, "voice_clip_bytes");
  take_count(s.voice_decision_seq, st, "voice_decision_seq");
  take_flag(s.partner_dialogue, st, "partner_dialogue");
  take_text(s.partner_dialogue_state, st, "partner_dialogue_state");
  take_text(s.voice_decision, st, "voice_decision");
  take_text(s.voice_transcript, st, "voice_transcript");
  if (const json* voice = status_member(st, "voice"); voice && voice->is_object()) {
    take_count_else(s.voice_clip_seq, *voice, {"clip_seq", "voice_clip_seq"});
    take_count_else(s.voice_decision_seq, *voice, {"decision_seq", "voice_decision_seq"});
    take_text_else(s.voice_decision, *voice, {"decision", "voice_decision"});
    take_text_else(s.voice_transcript, *voice, {"transcript", "voice_transcript"});
  }
  take_text(s.avatar_id, st, "avatar_id");
  take_text(s.avatar_name, st, "avatar_name");
  take_text(s.avatar_greeting, st, "avatar_greeting");
  take_text(s.avatar_mood, st, "avatar_mood");
  take_text(s.clock_hhmm, st, "clock_hhmm");
  take_flag(s.custom_avatar_ready, st, "custom_avatar_ready");
  take_text(s.role_claude, st, "role_claude");
  take_text(s.role_codex, st, "role_codex");
  take_text(s.role_antigravity, st, "role_antigravity");
  const json* persona = status_member(st, "persona");
  if (!persona) persona = status_member(st, "avatar");
  if (persona && persona->is_object()) {
    take_text_else(s.avatar_id, *persona, {"avatar_id", "id"});
    take_text_else(s.avatar_name, *persona, {"avatar_name", "name"});
    take_text_else(s.avatar_greeting, *persona, {"avatar_greeting", "greeting"});
    take_text_else(s.avatar_mood, *persona, {"avatar_mood", "mood"});
    take_flag(s.custom_avatar_ready, *persona, "custom_avatar_ready");
  }
  if (const json* roles = status_member(st, "roles"); roles && roles->is_object()) {
    take_text_else(s.role_claude, *roles, {"claude", "role_claude"});
    take_text_else(s.role_codex, *roles, {"codex", "role_codex"});
    take_text_else(s.role_antigravity, *roles, {"antigravity", "role_antigravity"});
  }
  if (const json* sessions = status_member(st, "sessions"); sessions && sessions->is_array()) {
    using Row = typename decltype(s.sessions)::value_type;
    s.sessions.clear();
    for (const json& e : *sessions) s.sessions.push_back(session_row_from_json<Row>(e));
  }
}

// The A/B slot report ("/api/system/ota-slots").
template <class Snapshot>
void apply_ota_slots(Snapshot& s, const json& obj) {
  if (!obj.is_object()) return;
  using Slots = typename decltype(s.ota_slots)::value_type;
  Slots slots{};
  slots.ok = true;
  if (const json* ok = status_member(obj, "ok"); ok && ok->is_boolean()) slots.ok = ok->get<bool>();
  take_text(slots.running_partition, obj, "running_partition");
  take_text(slots.running_variant, obj, "running_variant");
  take_text(slots.running_version, obj, "running_version");
  take_text(slots.other_partition, obj, "other_partition");
  take_flag(slots.other_valid, obj, "other_valid");
  take_text(slots.other_label, obj, "other_label");
  take_text(slots.other_version, obj, "other_version");
  take_text(slots.ota_base_url, obj, "ota_base_url");
  take_flag(slots.is_ap, obj, "is_ap");
  slots.pull_state = "idle";
  take_text(slots.pull_state, obj, "pull_state");
  take_count(slots.pull_progress, obj, "pull_progress");
  take_count(slots.pull_received_kb, obj, "pull_received_kb");
  take_count(slots.pull_total_kb, obj, "pull_total_kb");
  take_text(slots.pull_target, obj, "pull_target");
  take_text(slots.pull_error, obj, "pull_error");
  if (const json* catalog = status_member(obj, "catalog"); catalog && catalog->is_array()) {
    using Entry = typename decltype(slots.catalog)::value_type;
    for (const json& e : *catalog) {
      Entry entry{};
      take_text(entry.variant, e, "variant");
      take_text(entry.title, e, "title");
      take_text(entry.path, e, "path");
      slots.catalog.push_back(std::move(entry));
    }
  }
  if (!slots.running_partition.empty()) s.running_partition = slots.running_partition;
  if (!slots.other_partition.empty()) s.other_partition = slots.other_partition;
  if (!slots.other_label.empty()) s.other_label = slots.other_label;
  if (!slots.ota_base_url.empty()) s.ota_base_url = slots.ota_base_url;
  s.other_valid = slots.other_valid;
  s.ota_slots = std::move(slots);
}

// "/api/status": fills only fields that are still empty.
template <class Snapshot>
void apply_status_gaps(Snapshot& s, const json& obj) {
  if (!obj.is_object()) return;
  if (s.device_mac.empty()) take_mac(s.device_mac, obj, {"device_mac", "mac", "sta_mac"});
  if (s.running_partition.empty()) take_text(s.running_partition, obj, "running_partition");
  if (const json* config = status_member(obj, "config"); config && config->is_object()) {
    if (s.wifi_ssid.empty()) take_text(s.wifi_ssid, *config, "wifi_ssid");
    if (s.ota_base_url.empty()) take_text(s.ota_base_url, *config, "ota_base_url");
  }
}

}  // namespace kh

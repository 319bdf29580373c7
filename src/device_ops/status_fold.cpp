/*
 * Reads a clock's JSON status replies into a GlintState snapshot, one field at a time. Every
 * reader looks members up through status_member. Each take_* reader accepts one JSON kind, writes
 * the field only on a match and returns whether it did, and the *_else forms try keys in order.
 * The apply_* folds call these readers in a fixed order, so later members and later folds
 * overwrite earlier ones; apply_status_gaps alone writes only empty fields.
 * apply_local_talk_fields keeps local_talk_seq and local_talk_turn_transport in the snapshot
 * across calls, so the link that claims a running turn keeps its text fields.
 */
#include "device_ops/status_fold.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.h"

namespace kh {

using nlohmann::json;

// Arrays, null and scalars read as lacking every key, so every reader treats a non-object as
// "nothing to take".
const json* status_member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Only a JSON string replaces the field, so an empty string does replace it, while a number or
// null under the key leaves it.
bool take_text(std::string& field, const json& obj, std::string_view key) {
  const json* v = status_member(obj, key);
  if (!v || !v->is_string()) return false;
  field = v->get<std::string>();
  return true;
}

bool take_flag(bool& field, const json& obj, std::string_view key) {
  const json* v = status_member(obj, key);
  if (!v || !v->is_boolean()) return false;
  field = v->get<bool>();
  return true;
}

// The optional is only ever set, never reset: an absent or non-boolean member leaves it as it was,
// unset included.
bool take_flag(std::optional<bool>& field, const json& obj, std::string_view key) {
  bool value = false;
  if (!take_flag(value, obj, key)) return false;
  field = value;
  return true;
}

bool take_real(double& field, const json& obj, std::string_view key) {
  const json* v = status_member(obj, key);
  if (!v || !v->is_number()) return false;
  field = v->get<double>();
  return true;
}

// Turns a non-negative JSON number into a count, truncating floats toward zero; floats at or above
// 2^64 saturate so the cast stays defined. 12.9 gives 12; -1 and -0.5 give nullopt; 1e30 gives the
// uint64_t maximum; a string or bool gives nullopt.
std::optional<uint64_t> read_count(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < 0) return std::nullopt;
    return uint64_t(i);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!(d >= 0)) return std::nullopt;  // negatives and NaN
    if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return uint64_t(d);
  }
  return std::nullopt;
}

namespace {

// Shared body of the take_count overloads: after read_count, the count is capped at T's maximum,
// so for int32_t a value of 3000000000 stores 2147483647.
template <class T>
bool take_count_as(T& field, const json& obj, std::string_view key) {
  const json* v = status_member(obj, key);
  if (!v) return false;
  auto count = read_count(*v);
  if (!count) return false;
  constexpr uint64_t max = uint64_t(std::numeric_limits<T>::max());
  field = T(*count > max ? max : *count);
  return true;
}

}  // namespace

bool take_count(uint64_t& field, const json& obj, std::string_view key) { return take_count_as(field, obj, key); }
bool take_count(uint32_t& field, const json& obj, std::string_view key) { return take_count_as(field, obj, key); }
bool take_count(int32_t& field, const json& obj, std::string_view key) { return take_count_as(field, obj, key); }

// Same acceptance as take_count, then capped: 150 stores 100, 42.9 stores 42, -5 is not taken.
bool take_percent(uint8_t& field, const json& obj, std::string_view key) {
  const json* v = status_member(obj, key);
  if (!v) return false;
  auto count = read_count(*v);
  if (!count) return false;
  field = uint8_t(*count > 100 ? 100 : *count);
  return true;
}

// Members of other kinds are skipped, but the first string stops the search, blank or not. With
// "device_mac" set to "  " and "mac" to "AA:BB", nothing is written; with "device_mac" set to 5
// and "mac" to " AA:BB ", "aa:bb" is stored.
bool take_mac(std::string& field, const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const json* v = status_member(obj, key);
    if (!v || !v->is_string()) continue;
    std::string text = trim(v->get_ref<const std::string&>());
    if (text.empty()) return false;
    field = ascii_lower(text);
    return true;
  }
  return false;
}

// A non-string member does not stop the search here, unlike take_mac's blank case.
bool take_text_else(std::string& field, const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (take_text(field, obj, key)) return true;
  return false;
}

bool take_count_else(uint64_t& field, const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (take_count(field, obj, key)) return true;
  return false;
}

bool take_flag_else(bool& field, const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (take_flag(field, obj, key)) return true;
  return false;
}

namespace {

// Halves round away from zero (2.5 to 3, -2.5 to -3); values outside int32_t clamp to its limits
// instead of overflowing the cast.
int32_t round_to_i32(double value) {
  const double r = std::round(value);  // half away from zero
  if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return int32_t(r);
}

}  // namespace

// v is kept as millivolts only for raw 501..2199 and scaled by 0.355 otherwise. Percent maps
// millivolts clamped to 3000..4350 linearly, 3250 to 0 and 4200 to 100, then clamps to 0..100. raw
// 1300 gives v≈3936.5, so 3937 mV and (3937-3250)/950*100≈72.3, so 72%. raw 3000 gives v≈9084.2,
// times 0.355 gives 3225 mV, and a negative percent becomes 0%. millivolts itself stays unclamped.
BatteryEstimate estimate_battery(int64_t raw) {
  if (raw <= 0) return {};
  const double v = double(raw) / 4095.0 * 3100.0 * 4.0;
  BatteryEstimate out;
  out.millivolts = round_to_i32(raw >= 501 && raw <= 2199 ? v : 0.355 * v);
  const double clamped = std::min(std::max(double(out.millivolts), 3000.0), 4350.0);
  const int32_t pct = round_to_i32((clamped - 3250.0) / 950.0 * 100.0);
  out.percent = pct < 0 ? 0 : (pct > 100 ? 100 : pct);
  return out;
}

bool is_lan_challenge_text(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}


// Flags and the challenge are taken from any link. The turn texts follow ownership held in
// s.local_talk_seq and s.local_talk_turn_transport, so the order of calls within a refresh decides
// whose texts win.
void apply_local_talk_fields(GlintState& s, const json& reply, std::string_view label) {
  if (!reply.is_object()) return;
  take_flag(s.task_image_waiting, reply, "task_image_waiting");
  take_flag(s.local_talk_lan_ws, reply, "local_talk_lan_ws");
  take_flag(s.local_talk_lan_ready, reply, "local_talk_lan_ready");
  // A string that is not exactly 32 lower-case hex digits empties the stored challenge; a
  // non-string member leaves it.
  if (const json* challenge = status_member(reply, "local_talk_lan_challenge"); challenge && challenge->is_string()) {
    const auto& text = challenge->get_ref<const std::string&>();
    s.local_talk_lan_challenge = is_lan_challenge_text(text) ? text : std::string();
  }
  // INFO fetched over the LAN arrives here as "usb" while via is "http". Stopping here keeps that
  // reply from claiming the turn or writing texts, which leaves them to the later "lan" call.
  if (label == "usb" && s.via == "http") return;

  // Only a non-negative integer member counts; a float, a negative or an absent member leaves seq
  // at 0, meaning no turn reported.
  uint64_t seq = 0;
  if (const json* v = status_member(reply, "local_talk_seq"); v && v->is_number_integer() && read_count(*v))
    seq = *read_count(*v);
  std::optional<std::string> turn;
  if (const json* v = status_member(reply, "local_talk_turn_transport"); v && v->is_string()) turn = v->get<std::string>();

  // Example: USB reports seq 7 with turn transport "usb", so the snapshot records 7 and "usb", and
  // a later LAN reply skips its texts. Had USB named "lan", it would still write its texts but
  // leave the turn unclaimed, for the LAN reply to claim and overwrite.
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

// Mac sources overwrite each other in order: top-level keys, then "net", then "extra".device_mac.
void apply_info_record(GlintState& s, const json& info) {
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
  // Battery values are recomputed only when bat_raw was taken, so an INFO object without it keeps
  // earlier values.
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
  // Without an "extra" object the function ends here, skipping the local-talk fields too.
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
  // counters_reported marks that this reply carried the counter, as opposed to it still holding an
  // earlier or default value.
  if (take_count(s.voice_clip_seq, x, "voice_clip_seq")) s.counters_reported.voice_clip_seq = true;
  take_count(s.voice_clip_bytes, x, "voice_clip_bytes");
  if (take_count(s.voice_decision_seq, x, "voice_decision_seq")) s.counters_reported.voice_decision_seq = true;
  // Label "usb" is used whichever link delivered INFO; apply_local_talk_fields drops the turn part
  // when via is "http".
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

// A row without a string risk_level keeps "LOW"; other missing members keep GlintSession's
// value-initialized defaults.
GlintSession session_row_from_json(const json& e) {
  GlintSession row{};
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

// Flat members are read before nested objects, so for notification, audio and voice the nested
// value wins when both are present.
void apply_state_record(GlintState& s, const json& st) {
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
  if (take_count(s.notification_seq, st, "notification_seq")) s.counters_reported.notification_seq = true;
  take_text(s.notification_msg, st, "notification_msg");
  if (const json* n = status_member(st, "notification"); n && n->is_object()) {
    if (take_count(s.notification_seq, *n, "seq")) s.counters_reported.notification_seq = true;
    take_text(s.notification_msg, *n, "message");
  }
  // An "env" member of any kind suppresses the flat env_valid, temp_c and rh_pct members, even
  // when it is not an object.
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
  // As with env, a "pomodoro" member of any kind suppresses the flat pomo_ members.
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
  if (take_count(s.voice_clip_seq, st, "voice_clip_seq")) s.counters_reported.voice_clip_seq = true;
  take_count(s.voice_clip_bytes, st, "voice_clip_bytes");
  if (take_count(s.voice_decision_seq, st, "voice_decision_seq")) s.counters_reported.voice_decision_seq = true;
  take_flag(s.partner_dialogue, st, "partner_dialogue");
  take_text(s.partner_dialogue_state, st, "partner_dialogue_state");
  take_text(s.voice_decision, st, "voice_decision");
  take_text(s.voice_transcript, st, "voice_transcript");
  if (const json* voice = status_member(st, "voice"); voice && voice->is_object()) {
    if (take_count_else(s.voice_clip_seq, *voice, {"clip_seq", "voice_clip_seq"})) s.counters_reported.voice_clip_seq = true;
    if (take_count_else(s.voice_decision_seq, *voice, {"decision_seq", "voice_decision_seq"}))
      s.counters_reported.voice_decision_seq = true;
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
  // "persona" wins whenever present; if it is not an object, "avatar" is not consulted and nothing
  // is taken.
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
  // An array replaces the whole list, so an empty one clears it; each non-object element still
  // adds a default row.
  if (const json* sessions = status_member(st, "sessions"); sessions && sessions->is_array()) {
    s.sessions.clear();
    for (const json& e : *sessions) s.sessions.push_back(session_row_from_json(e));
  }
}

// A fresh OtaSlots replaces s.ota_slots wholesale, so nothing from an earlier report survives; ok
// defaults to true and pull_state to "idle".
void apply_ota_slots(GlintState& s, const json& obj) {
  if (!obj.is_object()) return;
  OtaSlots slots{};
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
    for (const json& e : *catalog) {
      OtaCatalogEntry entry{};
      take_text(entry.variant, e, "variant");
      take_text(entry.title, e, "title");
      take_text(entry.path, e, "path");
      slots.catalog.push_back(std::move(entry));
    }
  }
  // Only non-empty texts reach the top-level fields, keeping values from INFO or the status
  // object; other_valid is copied unconditionally, so a report without it takes OtaSlots{}'s
  // value.
  if (!slots.running_partition.empty()) s.running_partition = slots.running_partition;
  if (!slots.other_partition.empty()) s.other_partition = slots.other_partition;
  if (!slots.other_label.empty()) s.other_label = slots.other_label;
  if (!slots.ota_base_url.empty()) s.ota_base_url = slots.ota_base_url;
  s.other_valid = slots.other_valid;
  s.ota_slots = std::move(slots);
}

// Each field is written only while still empty, so these members never override the reports
// applied before.
void apply_status_gaps(GlintState& s, const json& obj) {
  if (!obj.is_object()) return;
  if (s.device_mac.empty()) take_mac(s.device_mac, obj, {"device_mac", "mac", "sta_mac"});
  if (s.running_partition.empty()) take_text(s.running_partition, obj, "running_partition");
  if (const json* config = status_member(obj, "config"); config && config->is_object()) {
    if (s.wifi_ssid.empty()) take_text(s.wifi_ssid, *config, "wifi_ssid");
    if (s.ota_base_url.empty()) take_text(s.ota_base_url, *config, "ota_base_url");
  }
}

}  // namespace kh

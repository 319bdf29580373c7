#include "state/glint_state.h"

#include <cmath>

#include "state/app_state.h"

namespace kh {

using json_record::field;

namespace {

// A climate reading: written as null when it is not a finite number.
template <class R>
json_record::Field<R> reading(std::string key, double R::*member) {
  // Starts from an ordinary field so that reading stays exactly as field makes it; only the write
  // step is replaced.
  json_record::Field<R> f = field(key, member);
  // key is captured by value because the field outlives this call.
  f.write = [member, key](const R& record, json_record::OJson& out) {
    double v = record.*member;
    // JSON has no NaN or infinity, so such a value is written as null: a NaN temp_c becomes
    // "temp_c": null.
    out[key] = std::isfinite(v) ? json_record::OJson(v) : json_record::OJson(nullptr);
  };
  return f;
}

}  // namespace

const json_record::RecordLayout<GlintSession>& GlintSession::record_layout() {
  using S = GlintSession;
  // Every key here is written with field as it stands; the factory S{} supplies the member
  // defaults for any keys a read finds missing.
  static const json_record::RecordLayout<S> layout{
      "GlintSession",
      {
          field("slot", &S::slot),
          field("session_id", &S::session_id),
          field("agent", &S::agent),
          field("repo", &S::repo),
          field("branch", &S::branch),
          field("event", &S::event),
          field("tool", &S::tool),
          field("command", &S::command),
          field("summary", &S::summary),
          field("detail", &S::detail),
          field("risk_level", &S::risk_level),
          field("awaiting_permission", &S::awaiting_permission),
          field("content_seq", &S::content_seq),
          field("scroll_line", &S::scroll_line),
          field("total_lines", &S::total_lines),
          field("tokens", &S::tokens),
          field("cost_cents", &S::cost_cents),
          field("updated_at_s", &S::updated_at_s),
          field("next_step", &S::next_step),
      },
      [] { return S{}; }};
  return layout;
}

const json_record::RecordLayout<OtaCatalogEntry>& OtaCatalogEntry::record_layout() {
  using S = OtaCatalogEntry;
  static const json_record::RecordLayout<S> layout{
      "OtaCatalogEntry",
      {
          field("variant", &S::variant),
          field("title", &S::title),
          field("path", &S::path),
      },
      [] { return S{}; }};
  return layout;
}

const json_record::RecordLayout<OtaSlots>& OtaSlots::record_layout() {
  using S = OtaSlots;
  // Several keys here, such as running_partition, other_valid and is_ap, also appear at the top
  // level of GlintState. They are separate members, and the two layouts do nothing to keep them
  // equal.
  static const json_record::RecordLayout<S> layout{
      "OtaSlots",
      {
          field("ok", &S::ok),
          field("running_partition", &S::running_partition),
          field("running_variant", &S::running_variant),
          field("running_version", &S::running_version),
          field("other_partition", &S::other_partition),
          field("other_valid", &S::other_valid),
          field("other_label", &S::other_label),
          field("other_version", &S::other_version),
          field("ota_base_url", &S::ota_base_url),
          field("is_ap", &S::is_ap),
          field("pull_state", &S::pull_state),
          field("pull_progress", &S::pull_progress),
          field("pull_received_kb", &S::pull_received_kb),
          field("pull_total_kb", &S::pull_total_kb),
          field("pull_target", &S::pull_target),
          field("pull_error", &S::pull_error),
          field("catalog", &S::catalog),
      },
      [] { return S{}; }};
  return layout;
}

const json_record::RecordLayout<GlintState>& GlintState::record_layout() {
  using S = GlintState;
  // The order below is the key order of the written JSON, which glint_state_json and
  // glint_state_text keep. Only temp_c and rh_pct go through reading.
  static const json_record::RecordLayout<S> layout{
      "GlintState",
      {
          field("connected", &S::connected),
          field("via", &S::via),
          field("endpoint", &S::endpoint),
          field("usb_port", &S::usb_port),
          field("available_usb_ports", &S::available_usb_ports),
          field("fw_variant", &S::fw_variant),
          field("fw_version", &S::fw_version),
          field("ui_state", &S::ui_state),
          field("fb_crc32", &S::fb_crc32),
          field("active_index", &S::active_index),
          field("session_count", &S::session_count),
          field("dark_quiet_mode", &S::dark_quiet_mode),
          field("ambient_light_raw", &S::ambient_light_raw),
          field("confirm_pending", &S::confirm_pending),
          field("notification_seq", &S::notification_seq),
          field("notification_msg", &S::notification_msg),
          field("env_valid", &S::env_valid),
          field("env_sensor", &S::env_sensor),
          reading("temp_c", &S::temp_c),
          reading("rh_pct", &S::rh_pct),
          field("bat_raw", &S::bat_raw),
          field("battery_mv", &S::battery_mv),
          field("battery_pct", &S::battery_pct),
          field("charging", &S::charging),
          field("pwr_sup", &S::pwr_sup),
          field("rwdt_armed", &S::rwdt_armed),
          field("wifi_ssid", &S::wifi_ssid),
          field("wifi_ip", &S::wifi_ip),
          field("is_ap", &S::is_ap),
          field("pomo_active", &S::pomo_active),
          field("pomo_phase", &S::pomo_phase),
          field("pomo_preset_min", &S::pomo_preset_min),
          field("pomo_remaining_s", &S::pomo_remaining_s),
          field("pomo_completed", &S::pomo_completed),
          field("chaching_active", &S::chaching_active),
          field("chaching_amount", &S::chaching_amount),
          field("audio_ready", &S::audio_ready),
          field("touch_ready", &S::touch_ready),
          field("tts_enabled", &S::tts_enabled),
          field("rich_card_active", &S::rich_card_active),
          field("detail", &S::detail),
          field("volume", &S::volume),
          field("muted", &S::muted),
          field("voice_state", &S::voice_state),
          field("voice_clip_seq", &S::voice_clip_seq),
          field("voice_clip_bytes", &S::voice_clip_bytes),
          field("voice_decision_seq", &S::voice_decision_seq),
          field("local_talk_seq", &S::local_talk_seq),
          field("local_talk_host_state", &S::local_talk_host_state),
          field("task_image_waiting", &S::task_image_waiting),
          field("local_talk_role", &S::local_talk_role),
          field("role_display_name", &S::role_display_name),
          field("local_talk_transport", &S::local_talk_transport),
          field("local_talk_turn_transport", &S::local_talk_turn_transport),
          field("local_talk_lan_ready", &S::local_talk_lan_ready),
          field("local_talk_lan_ws", &S::local_talk_lan_ws),
          field("local_talk_lan_challenge", &S::local_talk_lan_challenge),
          field("partner_dialogue", &S::partner_dialogue),
          field("partner_dialogue_state", &S::partner_dialogue_state),
          field("voice_decision", &S::voice_decision),
          field("voice_transcript", &S::voice_transcript),
          field("avatar_id", &S::avatar_id),
          field("avatar_name", &S::avatar_name),
          field("avatar_greeting", &S::avatar_greeting),
          field("avatar_mood", &S::avatar_mood),
          field("clock_hhmm", &S::clock_hhmm),
          field("custom_avatar_ready", &S::custom_avatar_ready),
          field("role_claude", &S::role_claude),
          field("role_codex", &S::role_codex),
          field("role_antigravity", &S::role_antigravity),
          field("running_partition", &S::running_partition),
          field("other_partition", &S::other_partition),
          field("other_valid", &S::other_valid),
          field("other_label", &S::other_label),
          field("ota_base_url", &S::ota_base_url),
          field("device_mac", &S::device_mac),
          field("device_paired", &S::device_paired),
          field("quillon_page", &S::quillon_page),
          field("quillon_knob_mode", &S::quillon_knob_mode),
          field("recorder_storage", &S::recorder_storage),
          field("recorder_active", &S::recorder_active),
          field("sessions", &S::sessions),
          field("ota_slots", &S::ota_slots),
          field("last_error", &S::last_error),
          field("usb_access_denied_port", &S::usb_access_denied_port),
      },
      [] { return S{}; }};
  return layout;
}

// Writes the whole snapshot as an ordered object in layout order.
nlohmann::ordered_json glint_state_json(const GlintState& state) { return json_record::to_json(state); }

// Compact text of the same object, for callers that send text rather than a JSON value.
std::string glint_state_text(const GlintState& state) { return json_record::dump_compact(glint_state_json(state)); }

// Returns a GlintState by value, and passes a default-built GlintState to read_or as its fallback,
// so the caller holds its own snapshot.
GlintState glint_state_snapshot(const AppState& state) { return state.glint_state.read_or(GlintState{}); }

Status emit_glint_state(AppState& state, const GlintState& snapshot) {
  // The event name is fixed, and whatever Status state.emit returns is passed back unchanged.
  return state.emit("glint://state", glint_state_json(snapshot));
}

}  // namespace kh

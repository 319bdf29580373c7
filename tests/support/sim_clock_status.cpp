#include "support/sim_clock_status.h"

#include <algorithm>
#include <cstdio>

#include "device_ops/screen_image.h"
#include "support/clock_screen.h"

namespace kh::test {
namespace {

using J = nlohmann::json;

constexpr uint32_t kW = kClockScreenWidth, kH = kClockScreenHeight;

}  // namespace

SimClockModel::SimClockModel(SimClock& clock) : clock_(clock) {
  clock_.on_serial("INFO", [this](const SimSerialRequest&) -> SimReply { return {sim_info(info_object())}; });
  clock_.on_serial("SHOT", [this](const SimSerialRequest&) -> SimReply {
    SimReply reply;
    for (auto& line : framebuffer_lines(screen_rgb565(), kW, kH)) reply.push_back({line});
    return reply;
  });
  clock_.on_mcp("status", [this](const J&) { return status_object(); });
  // Simulated inputs move the scripted screens the way the real clock's buttons would.
  clock_.on_serial("ACTION:*", [this](const SimSerialRequest& request) -> SimReply {
    apply_sim_input(request.action.substr(0, request.action.find(':')));
    return {sim_ack(request.action, "ok")};
  });
  clock_.on_mcp("hil_action", [this](const J& command) -> J {
    apply_sim_input(command.value("name", std::string()));
    return {{"ok", true}};
  });
  for (const char* action : {"approve", "reject", "knob_rotate", "pet_interact"}) {
    const std::string name = action;
    clock_.on_mcp(name, [this, name](const J&) -> J {
      apply_sim_input(name == "approve" ? "SIM_APPROVE" : name == "reject" ? "SIM_REJECT" : name);
      return {{"ok", true}};
    });
  }
  clock_.on_mcp("session_get", [this](const J& command) -> J {
    std::lock_guard lock(mutex_);
    J rows = J::array();
    if (command.contains("slot"))
      for (const auto& row : status_.sessions)
        if (row.value("slot", J()) == command["slot"]) rows.push_back(row);
    return {{"sessions", rows}};
  });
  clock_.on_mcp("set_persona", [this](const J& command) -> J {
    std::lock_guard lock(mutex_);
    if (command.contains("unix_ts") && command["unix_ts"].is_number_integer()) {
      int64_t local = command["unix_ts"].get<int64_t>() + 60 * command.value("tz_offset_min", int64_t(0));
      synced_local_ = {local, std::chrono::steady_clock::now()};
    }
    status_.avatar_id = command.value("avatar_id", status_.avatar_id);
    status_.avatar_name = command.value("avatar_name", status_.avatar_name);
    status_.avatar_greeting = command.value("avatar_greeting", status_.avatar_greeting);
    status_.role_claude = command.value("role_claude", status_.role_claude);
    status_.role_codex = command.value("role_codex", status_.role_codex);
    status_.role_antigravity = command.value("role_antigravity", status_.role_antigravity);
    return {{"ok", true}};
  });
  // The speaker settings the hub sends ("set_config" with volume and mute), and the Wi-Fi network
  // it names, which the clock then reports as the one it is on.
  clock_.on_mcp("set_config", [this](const J& command) -> J {
    std::lock_guard lock(mutex_);
    if (command.contains("volume") && command["volume"].is_number_integer()) status_.volume = command["volume"].get<int>();
    if (command.contains("muted") && command["muted"].is_boolean()) status_.muted = command["muted"].get<bool>();
    if (command.contains("wifi_ssid") && command["wifi_ssid"].is_string())
      status_.wifi_ssid = command["wifi_ssid"].get<std::string>();
    return {{"ok", true}, {"volume", status_.volume}, {"muted", status_.muted}};
  });
  clock_.on_mcp("config_set", [this](const J& command) -> J {
    std::lock_guard lock(mutex_);
    const J* lang = nullptr;
    if (command.contains("config") && command["config"].is_object() && command["config"].contains("system") &&
        command["config"]["system"].is_object() && command["config"]["system"].contains("ui_lang"))
      lang = &command["config"]["system"]["ui_lang"];
    if (lang && lang->is_string()) {
      status_.ui_lang = lang->get<std::string>();
      languages_.push_back(status_.ui_lang);
    }
    return {{"ok", true}, {"ui_lang", status_.ui_lang}};
  });
  auto json_route = [](std::function<J()> body) {
    return [body](const ServedRequest&) { return ServedResponse{200, "application/json", body().dump()}; };
  };
  clock_.on_http("GET", "/api/v1/agent/state", [this](const ServedRequest&) {
    if (status().agent_state_path_missing) return ServedResponse{404, "text/plain", "not found"};
    return ServedResponse{200, "application/json", status_object().dump()};
  });
  clock_.on_http("GET", "/api/state", json_route([this] { return status_object(); }));
  clock_.on_http("GET", "/api/v1/hil/info", json_route([this] { return info_object(); }));
  clock_.on_http("GET", "/api/system/ota-slots", json_route([this] { return status().ota_slots; }));
  clock_.on_http("GET", "/api/status", json_route([this] {
                   auto s = status();
                   return J{{"device_mac", s.device_mac},
                            {"running_partition", s.ota_slots.value("running_partition", "")},
                            {"config", {{"wifi_ssid", s.wifi_ssid}, {"ota_base_url", "http://127.0.0.1/ota"}}}};
                 }));
  clock_.on_http("GET", "/api/v1/screen/capture.bmp", [this](const ServedRequest&) {
    return ServedResponse{200, "image/bmp", encode_bmp24(rgb565_to_rgba(screen_rgb565()), kW, kH)};
  });
  clock_.on_http("POST", "/api/v1/system/lang", [this](const ServedRequest& request) {
    std::lock_guard lock(mutex_);
    if (status_.lang_path_missing) return ServedResponse{404, "text/plain", "not found"};
    J body = J::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("lang") && body["lang"].is_string()) {
      status_.ui_lang = body["lang"].get<std::string>();
      languages_.push_back(status_.ui_lang);
    }
    return ServedResponse{200, "application/json", J{{"ok", true}, {"lang", status_.ui_lang}}.dump()};
  });
}

void SimClockModel::update(const std::function<void(SimClockStatus&)>& change) {
  std::lock_guard lock(mutex_);
  change(status_);
}

SimClockStatus SimClockModel::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::vector<std::string> SimClockModel::sim_inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

void SimClockModel::apply_sim_input(const std::string& name) {
  std::lock_guard lock(mutex_);
  inputs_.push_back(name);
  if (name == "SIM_OPEN_SETTINGS") status_.ui_state = "SETTINGS_MENU";
  if (name == "SIM_CLOSE_SETTINGS") status_.ui_state = "HOME";
  if (name == "SIM_APPROVE" || name == "SIM_REJECT") {
    for (auto& row : status_.sessions) {
      if (!row.value("awaiting_permission", false)) continue;
      row["awaiting_permission"] = false;
      row["event"] = name == "SIM_APPROVE" ? "PreToolUse" : "Stop";
      row["event_seq"] = row.value("event_seq", 1) + 1;
      row["content_seq"] = row.value("content_seq", 1) + 1;
    }
    if (status_.ui_state == "AGENT_CONFIRM") status_.ui_state = "HOME";
  }
}

std::optional<std::string> apply_sim_scenario(SimClockModel& model, const std::string& name) {
  if (name == "confirm") {
    // The edition's own session report: a parley clock's sessions come from the hub's hook inbox.
    model.update([](SimClockStatus& s) {
      s.fw_version = "1.0.9";
      s.ui_state = "AGENT_CONFIRM";
      s.sessions = {J{{"slot", 0},
                      {"event_seq", 1},
                      {"session_id", "sim-session-1"},
                      {"agent", "claude-code"},
                      {"repo", "kalvory-hub"},
                      {"event", "PermissionRequest"},
                      {"tool", "Bash"},
                      {"command", "npm test"},
                      {"summary", "Run the test suite"},
                      {"detail", "Claude Code asks to run npm test"},
                      {"risk_level", "MEDIUM"},
                      {"awaiting_permission", true},
                      {"content_seq", 1}}};
    });
    return std::nullopt;
  }
  if (name == "settings-menu") {
    model.update([](SimClockStatus& s) { s.ui_state = "SETTINGS_MENU"; });
    return std::nullopt;
  }
  if (name == "parley-usb") {
    model.update([](SimClockStatus& s) {
      s.fw_variant = "parley-clock";
      s.fw_version = "1.0.2";
      s.wifi_ssid.clear();
      s.wifi_ip = "0.0.0.0";
    });
    return std::nullopt;
  }
  if (name == "parley-talk") {
    // The edition that holds conversations with the desktop over USB.
    model.update([](SimClockStatus& s) {
      s.fw_variant = "parley-clock";
      s.fw_version = "1.0.7";
      s.wifi_ssid.clear();
      s.wifi_ip = "0.0.0.0";
    });
    return std::nullopt;
  }
  return "unknown scenario: " + name + " (known: confirm, settings-menu, parley-usb, parley-talk)";
}

std::vector<std::string> SimClockModel::languages_pushed() const {
  std::lock_guard lock(mutex_);
  return languages_;
}

std::string SimClockModel::clock_hhmm() const {
  std::lock_guard lock(mutex_);
  if (status_.clock_hhmm) return *status_.clock_hhmm;
  if (!synced_local_) return "07:30";
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                        synced_local_->second).count();
  const int64_t minutes = ((synced_local_->first + elapsed) / 60) % (24 * 60);
  char text[6];
  std::snprintf(text, sizeof text, "%02d:%02d", int(minutes / 60), int(minutes % 60));
  return text;
}

std::string SimClockModel::screen_rgb565() const {
  ClockFace face;
  face.hhmm = clock_hhmm();
  auto s = status();
  face.battery_pct = std::clamp(int((s.bat_raw - 1000) / 4), 0, 100);
  face.wifi = !s.wifi_ssid.empty();
  return render_clock_face(face, kW, kH);
}

nlohmann::json SimClockModel::info_object() const {
  const std::string hhmm = clock_hhmm();
  const std::string crc = crc32_text(crc32_ieee(screen_rgb565()));
  auto s = status();
  std::string wifi_ip = s.wifi_ip.empty() ? clock_.http_url().substr(7) : s.wifi_ip;
  J info{{"fw_variant", s.fw_variant},
           {"fw_version", s.fw_version},
           {"device_mac", s.device_mac},
           {"ui_state", s.ui_state},
           {"fb_crc32", crc},
           {"bat_raw", s.bat_raw},
           {"charging", s.charging},
           {"pwr_sup", s.pwr_sup},
           {"env", {{"valid", true}, {"sensor", "SIM"}, {"temp_c", 22.5}, {"rh_pct", 41.0}}},
           {"net", {{"ssid", s.wifi_ssid}, {"ip", wifi_ip}, {"is_ap", s.is_ap}}},
           {"extra",
            {{"ui_lang", s.ui_lang}, {"volume", s.volume}, {"muted", s.muted}, {"clock_hhmm", hhmm},
             {"avatar_id", s.avatar_id}, {"avatar_name", s.avatar_name}, {"voice_state", s.voice_state},
             {"voice_clip_seq", s.voice_clip_seq}, {"audio_ready", true}, {"tts_enabled", true},
             {"active_index", 0}, {"session_count", s.sessions.size()},
             {"task_image_waiting", s.task_image_waiting}}}};
  info["extra"].update(s.extra_members);
  return info;
}

nlohmann::json SimClockModel::status_object() const {
  const std::string hhmm = clock_hhmm();
  auto s = status();
  J revisions = J::array();
  for (const auto& row : s.sessions) {
    const std::size_t slot = row.value("slot", std::size_t(0));
    if (revisions.size() <= slot) revisions.insert(revisions.end(), slot + 1 - revisions.size(), 0);
    revisions[slot] = row.value("event_seq", 1);
  }
  J state{{"fw_variant", s.fw_variant},
           {"fw_version", s.fw_version},
           {"device_mac", s.device_mac},
           {"volume", s.volume},
           {"muted", s.muted},
           {"clock_hhmm", hhmm},
           {"notification", {{"seq", s.notification_seq}, {"message", s.notification_msg}}},
           {"voice", {{"clip_seq", s.voice_clip_seq}, {"decision_seq", s.voice_decision_seq},
                      {"decision", s.voice_decision}, {"transcript", s.voice_transcript}}},
           {"voice_state", s.voice_state},
           {"confirm_pending", std::any_of(s.sessions.begin(), s.sessions.end(),
                                           [](const J& row) { return row.value("awaiting_permission", false); })},
           {"partner_dialogue", s.partner_dialogue},
           {"partner_dialogue_state", s.partner_dialogue_state},
           {"persona", {{"id", s.avatar_id}, {"name", s.avatar_name}, {"greeting", s.avatar_greeting}}},
           {"roles", {{"claude", s.role_claude}, {"codex", s.role_codex}, {"antigravity", s.role_antigravity}}},
           {"session_revisions", revisions}};
  state.update(s.extra_members);
  return state;
}

}  // namespace kh::test

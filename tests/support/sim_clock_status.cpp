/*
 * Keeps one simulated clock's reported state behind a mutex in a shared block and answers the
 * clock's serial commands, MCP actions and LAN routes from it. Tests change the state through
 * update, while simulated inputs and the persona, config and language commands change it from the
 * link side. Replies read the state under its mutex at the moment they are served. The face's time
 * is derived live from the last synced time plus the steady-clock time elapsed since then. The
 * screen, its CRC and the BMP capture are re-rendered from the state on each request.
 */
#include "support/sim_clock_status.h"

#include <algorithm>
#include <cstdio>

#include "device_ops/screen_image.h"
#include "support/clock_screen.h"

namespace kh::test {
namespace {

using J = nlohmann::json;

constexpr uint32_t kW = kClockScreenWidth, kH = kClockScreenHeight;
// Cursor positions wrap modulo this count, and selecting the last row (index 3) closes the menu.
constexpr int kMenuRows = 4;  // mute, 24-hour time, hourly chime, close

}  // namespace

struct SimClockModel::Shared {
  // Mutable so the const readers can lock it; it is a plain std::mutex, so nothing may call
  // another locking method while holding it.
  mutable std::mutex mutex;
  SimClockStatus status;
  // Local seconds (unix time plus the time-zone offset) paired with the steady-clock instant they
  // arrived; empty until the first set_persona that carries unix_ts.
  std::optional<std::pair<int64_t, std::chrono::steady_clock::time_point>> synced_local;
  // Every language pushed over either path, in order, with duplicates kept.
  std::vector<std::string> languages;
  // Every simulated input name in arrival order, recorded even when it changes nothing.
  std::vector<std::string> inputs;
  std::string http_address;  // the simulator's host and port

  // Returns a copy, so callers can read many fields without holding the lock.
  SimClockStatus snapshot() const {
    std::lock_guard lock(mutex);
    return status;
  }

  // `delta`: the knob's turn, which moves the settings menu's cursor as the menu inputs do.
  void apply_sim_input(const std::string& name, int delta = 0) {
    std::lock_guard lock(mutex);
    inputs.push_back(name);
    // Opening always puts the cursor back on the first row.
    if (name == "SIM_OPEN_SETTINGS") {
      status.ui_state = "SETTINGS_MENU";
      status.menu_cursor = 0;
    }
    // Closing sets HOME before the menu block below, so that block is skipped and no cursor moves.
    if (name == "SIM_CLOSE_SETTINGS") status.ui_state = "HOME";
    if (status.ui_state == "SETTINGS_MENU") {
      if (name == "SIM_MENU_PREV") delta = -1;
      if (name == "SIM_MENU_NEXT") delta = 1;
      // The delta is reduced modulo the row count before it is added, and the sum is brought back
      // into 0..3 even when negative. Cursor 0 with delta -1 gives -1, then (-1 + 4) % 4 = 3.
      // Cursor 2 with delta 7 gives 7 % 4 = 3, 2 + 3 = 5, then 1. Inputs that carry no move pass
      // through here with delta 0 and leave the cursor unchanged.
      status.menu_cursor = ((status.menu_cursor + delta % kMenuRows) % kMenuRows + kMenuRows) % kMenuRows;
      if (name == "SIM_MENU_SELECT") {
        // Rows 0 to 2 toggle their switch and keep the menu open; row 3 returns to HOME.
        switch (status.menu_cursor) {
          case 0: status.muted = !status.muted; break;
          case 1: status.menu_24h = !status.menu_24h; break;
          case 2: status.menu_chime = !status.menu_chime; break;
          default: status.ui_state = "HOME";
        }
      }
    }
    // Approve and reject answer every row awaiting permission at once, not only the first. Each
    // answered row's event_seq and content_seq go up by one (from 1 when absent, giving 2), and
    // that change is what session_revisions then reports.
    if (name == "SIM_APPROVE" || name == "SIM_REJECT") {
      for (auto& row : status.sessions) {
        if (!row.value("awaiting_permission", false)) continue;
        row["awaiting_permission"] = false;
        row["event"] = name == "SIM_APPROVE" ? "PreToolUse" : "Stop";
        row["event_seq"] = row.value("event_seq", 1) + 1;
        row["content_seq"] = row.value("content_seq", 1) + 1;
      }
      // Only these two inputs leave the confirm screen; other screens keep their state here.
      if (status.ui_state == "AGENT_CONFIRM") status.ui_state = "HOME";
    }
  }

  std::string clock_hhmm() const {
    std::lock_guard lock(mutex);
    // A fixed face set by the test wins over both the synced time and the default.
    if (status.clock_hhmm) return *status.clock_hhmm;
    if (!synced_local) return "07:30";
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                          synced_local->second).count();
    // Local seconds since the epoch become minutes of the day. With 34200 s synced and 90 s
    // elapsed, 34290 / 60 = 571, and 571 % 1440 = 571, which is shown as 09:31.
    const int64_t minutes = ((synced_local->first + elapsed) / 60) % (24 * 60);
    // Six bytes hold HH:MM plus the terminator.
    char text[6];
    std::snprintf(text, sizeof text, "%02d:%02d", int(minutes / 60), int(minutes % 60));
    return text;
  }

  std::string screen_rgb565() const {
    ClockFace face;
    // The time is read before the snapshot is taken; each call locks the mutex by itself, so
    // neither can run inside the other.
    face.hhmm = clock_hhmm();
    auto s = snapshot();
    // The settings menu replaces the whole face, so battery and Wi-Fi are drawn only on the clock
    // face.
    if (s.ui_state == "SETTINGS_MENU")
      return render_settings_menu({s.menu_cursor, {s.muted, s.menu_24h, s.menu_chime}}, kW, kH);
    // Four raw units make one percent, counted from 1000. The default 1200 gives 50, 1400 or more
    // gives 100, and 1000 or less gives 0.
    face.battery_pct = std::clamp(int((s.bat_raw - 1000) / 4), 0, 100);
    face.wifi = !s.wifi_ssid.empty();
    return render_clock_face(face, kW, kH);
  }

  nlohmann::json info_object() const {
    const std::string hhmm = clock_hhmm();
    // The CRC covers a frame freshly rendered from the current state, so any change that alters
    // the screen shows up as a new fb_crc32.
    const std::string crc = crc32_text(crc32_ieee(screen_rgb565()));
    auto s = snapshot();
    // With no IP set, the clock reports the simulator's own host and port as its address.
    std::string wifi_ip = s.wifi_ip.empty() ? http_address : s.wifi_ip;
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
             {"task_image_waiting", s.task_image_waiting}, {"device_paired", s.device_paired}}}};
    // Test-supplied members are merged last and overwrite any built-in member of "extra" with the
    // same name.
    info["extra"].update(s.extra_members);
    return info;
  }

  nlohmann::json status_object() const {
    const std::string hhmm = clock_hhmm();
    auto s = snapshot();
    J revisions = J::array();
    for (const auto& row : s.sessions) {
      // session_revisions is indexed by slot and padded with zeros for slots that no row holds; a
      // row without a slot counts as slot 0. Rows at slots 0 and 2 with event_seq 3 and 5 give [3,
      // 0, 5]. When two rows share a slot, the later one wins.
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
           {"session_revisions", revisions},
           {"device_paired", s.device_paired}};
    // The test's extra members are merged at the top level here and override the built-in members.
    state.update(s.extra_members);
    return state;
  }
};

SimClockModel::SimClockModel(SimClock& clock) : shared_(std::make_shared<Shared>()) {
  shared_->http_address = clock.http_url().substr(7);
  // Every handler holds the state itself: the clock may serve a request after this handle is gone.
  auto s = shared_;
  clock.on_serial("INFO", [s](const SimSerialRequest&) -> SimReply { return {sim_info(s->info_object())}; });
  clock.on_serial("SHOT", [s](const SimSerialRequest&) -> SimReply {
    SimReply reply;
    for (auto& line : framebuffer_lines(s->screen_rgb565(), kW, kH)) reply.push_back({line});
    return reply;
  });
  clock.on_mcp("status", [s](const J&) { return s->status_object(); });
  // Simulated inputs move the scripted screens the way the real clock's buttons would.
  clock.on_serial("ACTION:*", [s](const SimSerialRequest& request) -> SimReply {
    // Anything from the first colon on is dropped, so an action with arguments is recorded and
    // applied under its bare name; these inputs carry no delta.
    s->apply_sim_input(request.action.substr(0, request.action.find(':')));
    return {sim_ack(request.action, "ok")};
  });
  clock.on_mcp("hil_action", [s](const J& command) -> J {
    s->apply_sim_input(command.value("name", std::string()));
    return {{"ok", true}};
  });
  for (const char* action : {"approve", "reject", "knob_rotate", "pet_interact"}) {
    const std::string name = action;
    // approve and reject map to the same inputs as the SIM_ buttons. knob_rotate and pet_interact
    // are recorded under their own names, and only a move inside the settings menu uses their
    // delta.
    clock.on_mcp(name, [s, name](const J& command) -> J {
      const J delta = command.value("delta", J());
      s->apply_sim_input(name == "approve" ? "SIM_APPROVE" : name == "reject" ? "SIM_REJECT" : name,
                         delta.is_number_integer() ? int(std::clamp<int64_t>(delta.get<int64_t>(), -100, 100)) : 0);
      return {{"ok", true}};
    });
  }
  clock.on_mcp("session_get", [s](const J& command) -> J {
    std::lock_guard lock(s->mutex);
    J rows = J::array();
    // Without a slot the answer is an empty list. With a slot, every row whose slot compares equal
    // as JSON is returned, so a slot sent as a string matches no numeric slot.
    if (command.contains("slot"))
      for (const auto& row : s->status.sessions)
        if (row.value("slot", J()) == command["slot"]) rows.push_back(row);
    return {{"sessions", rows}};
  });
  clock.on_mcp("set_persona", [s](const J& command) -> J {
    std::lock_guard lock(s->mutex);
    if (command.contains("unix_ts") && command["unix_ts"].is_number_integer()) {
      // unix_ts is shifted by the offset in minutes and anchored to the steady clock now, and
      // clock_hhmm counts forward from that point. A missing or non-integer unix_ts leaves the
      // earlier sync in place.
      int64_t local = command["unix_ts"].get<int64_t>() + 60 * command.value("tz_offset_min", int64_t(0));
      s->synced_local = {local, std::chrono::steady_clock::now()};
    }
    // Each persona and role member keeps its current value when the command does not carry it.
    s->status.avatar_id = command.value("avatar_id", s->status.avatar_id);
    s->status.avatar_name = command.value("avatar_name", s->status.avatar_name);
    s->status.avatar_greeting = command.value("avatar_greeting", s->status.avatar_greeting);
    s->status.role_claude = command.value("role_claude", s->status.role_claude);
    s->status.role_codex = command.value("role_codex", s->status.role_codex);
    s->status.role_antigravity = command.value("role_antigravity", s->status.role_antigravity);
    return {{"ok", true}};
  });
  // The speaker settings the hub sends ("set_config" with volume and mute), and the Wi-Fi network
  // it names, which the clock then reports as the one it is on.
  clock.on_mcp("set_config", [s](const J& command) -> J {
    std::lock_guard lock(s->mutex);
    // Members of the wrong type are ignored without error, and the reply echoes the resulting
    // volume and mute.
    if (command.contains("volume") && command["volume"].is_number_integer()) s->status.volume = command["volume"].get<int>();
    if (command.contains("muted") && command["muted"].is_boolean()) s->status.muted = command["muted"].get<bool>();
    if (command.contains("wifi_ssid") && command["wifi_ssid"].is_string())
      s->status.wifi_ssid = command["wifi_ssid"].get<std::string>();
    return {{"ok", true}, {"volume", s->status.volume}, {"muted", s->status.muted}};
  });
  clock.on_mcp("config_set", [s](const J& command) -> J {
    std::lock_guard lock(s->mutex);
    // Only config.system.ui_lang is taken, and only as a string. Every level is checked for shape,
    // so a partial or mistyped config leaves the language as it was and still answers ok.
    const J* lang = nullptr;
    if (command.contains("config") && command["config"].is_object() && command["config"].contains("system") &&
        command["config"]["system"].is_object() && command["config"]["system"].contains("ui_lang"))
      lang = &command["config"]["system"]["ui_lang"];
    if (lang && lang->is_string()) {
      s->status.ui_lang = lang->get<std::string>();
      s->languages.push_back(s->status.ui_lang);
    }
    return {{"ok", true}, {"ui_lang", s->status.ui_lang}};
  });
  // Wraps a JSON builder into a route that answers 200 with a body built at request time.
  auto json_route = [](std::function<J()> body) {
    return [body](const ServedRequest&) { return ServedResponse{200, "application/json", body().dump()}; };
  };
  clock.on_http("GET", "/api/v1/agent/state", [s](const ServedRequest&) {
    // Answers 404, as older firmware does, when the test sets agent_state_path_missing.
    if (s->snapshot().agent_state_path_missing) return ServedResponse{404, "text/plain", "not found"};
    return ServedResponse{200, "application/json", s->status_object().dump()};
  });
  clock.on_http("GET", "/api/state", json_route([s] { return s->status_object(); }));
  clock.on_http("GET", "/api/v1/hil/info", json_route([s] { return s->info_object(); }));
  clock.on_http("GET", "/api/system/ota-slots", json_route([s] { return s->snapshot().ota_slots; }));
  clock.on_http("GET", "/api/status", json_route([s] {
                   auto now = s->snapshot();
                   // running_partition comes from the ota_slots object and is empty when that
                   // object lacks the member.
                   return J{{"device_mac", now.device_mac},
                            {"running_partition", now.ota_slots.value("running_partition", "")},
                            {"config", {{"wifi_ssid", now.wifi_ssid}, {"ota_base_url", "http://127.0.0.1/ota"}}}};
                 }));
  clock.on_http("GET", "/api/v1/screen/capture.bmp", [s](const ServedRequest&) {
    return ServedResponse{200, "image/bmp", encode_bmp24(rgb565_to_rgba(s->screen_rgb565()), kW, kH)};
  });
  clock.on_http("POST", "/api/v1/system/lang", [s](const ServedRequest& request) {
    std::lock_guard lock(s->mutex);
    if (s->status.lang_path_missing) return ServedResponse{404, "text/plain", "not found"};
    // The body is parsed without exceptions, so a malformed one yields a discarded value that is
    // not an object. The language is then kept and the reply is still 200 with the current
    // language.
    J body = J::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("lang") && body["lang"].is_string()) {
      s->status.ui_lang = body["lang"].get<std::string>();
      s->languages.push_back(s->status.ui_lang);
    }
    return ServedResponse{200, "application/json", J{{"ok", true}, {"lang", s->status.ui_lang}}.dump()};
  });
}

// Runs change under the mutex, so change must not call this model's readers: they lock the same
// non-recursive mutex and would deadlock.
void SimClockModel::update(const std::function<void(SimClockStatus&)>& change) {
  std::lock_guard lock(shared_->mutex);
  change(shared_->status);
}

SimClockStatus SimClockModel::status() const { return shared_->snapshot(); }

std::vector<std::string> SimClockModel::sim_inputs() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inputs;
}

std::vector<std::string> SimClockModel::languages_pushed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->languages;
}

std::string SimClockModel::clock_hhmm() const { return shared_->clock_hhmm(); }
std::string SimClockModel::screen_rgb565() const { return shared_->screen_rgb565(); }
nlohmann::json SimClockModel::info_object() const { return shared_->info_object(); }
nlohmann::json SimClockModel::status_object() const { return shared_->status_object(); }

// Returns no value on success and an error text listing the known names otherwise. Each scenario
// overwrites only the members it names.
std::optional<std::string> apply_sim_scenario(SimClockModel& model, const std::string& name) {
  if (name == "confirm") {
    // The edition's own session report: a parley clock's sessions come from the hub's hook inbox.
    model.update([](SimClockStatus& s) {
      s.fw_version = "1.0.9";
      s.ui_state = "AGENT_CONFIRM";
      // One session in slot 0 awaits permission, so confirm_pending stays true until an approve or
      // reject answers it.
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
    model.update([](SimClockStatus& s) {
      s.ui_state = "SETTINGS_MENU";
      s.menu_cursor = 0;
    });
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

}  // namespace kh::test

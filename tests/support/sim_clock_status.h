#pragma once
// The simulated clock's state: what it reports in INFO, "status", its session rows and A/B slots,
// and the screen it shows, kept live (the face shows the time the desktop sent with "set_persona",
// and "07:30" until then). Installs itself into a `SimClock`; tests script it through `update`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/sim_clock.h"

namespace kh::test {

struct SimClockStatus {
  std::string fw_variant = "task-lamp";
  std::string fw_version = "2.4.1";
  std::string device_mac = "AA:BB:CC:DD:EE:01";
  std::string wifi_ssid = "sim-desk";
  std::string wifi_ip;  // the simulator's own loopback address and port unless set
  bool is_ap = false;
  int bat_raw = 1200;
  bool charging = false;
  bool pwr_sup = true;
  int volume = 60;
  bool muted = false;
  std::string ui_lang = "en";
  std::string avatar_id = "deva";
  std::string avatar_name = "Deva";
  std::string avatar_greeting;
  std::string role_claude, role_codex, role_antigravity;
  std::string voice_state = "IDLE";
  std::string ui_state = "HOME";  // "SETTINGS_MENU" and "AGENT_CONFIRM" script those screens
  // The settings menu's rows: the speaker's mute, two switches of the clock's own (24-hour time,
  // the hourly chime) and the row that closes the menu. The menu's inputs move the cursor over them.
  int menu_cursor = 0;
  bool menu_24h = true;
  bool menu_chime = false;
  uint64_t voice_clip_seq = 0;
  uint64_t notification_seq = 0;
  std::string notification_msg;
  uint64_t voice_decision_seq = 0;
  std::string voice_decision;
  std::string voice_transcript;  // the text the clock shows for its clip
  bool partner_dialogue = false;
  std::string partner_dialogue_state;
  std::optional<std::string> clock_hhmm;  // a fixed face; otherwise the synced time or "07:30"
  std::vector<nlohmann::json> sessions;   // rows with "slot" and "event_seq"
  bool task_image_waiting = false;        // the clock waits to be asked what task text or picture it wants
  bool device_paired = false;             // bound to a cloud account (a new clock is not)
  // Further members INFO "extra" and the agent state both carry (other features' own fields).
  nlohmann::json extra_members = nlohmann::json::object();
  nlohmann::json ota_slots = {{"ok", true}, {"running_partition", "ota_0"}, {"other_partition", "ota_1"},
                              {"other_valid", true}, {"other_label", "task-lamp 2.4.0"}, {"pull_state", "idle"}};
  // Which LAN paths answer 404 (older firmware).
  bool lang_path_missing = false;
  bool agent_state_path_missing = false;
};

// A handle on the model's state: copies share it, and so do the handlers it installs, so that a
// request the clock serves after the test's model is gone still finds its state.
class SimClockModel {
 public:
  explicit SimClockModel(SimClock& clock);

  void update(const std::function<void(SimClockStatus&)>& change);
  SimClockStatus status() const;
  // The simulated inputs the clock received (raw actions over USB, "hil_action" and the
  // approve/reject/knob commands over either link), in order. In the settings menu
  // "SIM_MENU_PREV" and "SIM_MENU_NEXT" (or the knob's "delta") move the cursor, wrapping round,
  // and "SIM_MENU_SELECT" flips the row's switch or, on the last row, closes the menu.
  std::vector<std::string> sim_inputs() const;

  // The face as it is now, in the forms the clock sends.
  std::string screen_rgb565() const;
  std::string clock_hhmm() const;
  nlohmann::json info_object() const;
  nlohmann::json status_object() const;
  std::vector<std::string> languages_pushed() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Scripted states for end-to-end runs and for trying the hub: "confirm" (a coding-agent session
// awaiting permission), "settings-menu" (the clock in its settings menu), "parley-usb" (the
// parley-clock edition 1.0.2 on USB without Wi-Fi). Unknown names give an error text.
std::optional<std::string> apply_sim_scenario(SimClockModel& model, const std::string& name);

}  // namespace kh::test

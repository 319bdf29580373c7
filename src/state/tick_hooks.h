#pragma once
// The background tick's calls into the subsystems above the shell: the clock operations it
// awaits (status refresh, persona and language pushes, screen capture) and the steps other
// subsystems own. An empty hook does nothing; without a status refresh every tick sees no clock.
#include <any>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "state/change_detection.h"
#include "state/glint_state.h"
#include "core/result.h"
#include "core/settings.h"

namespace kh {

struct AppState;

// The values one tick works on; made at its start and dropped at its end.
struct TickContext {
  DesktopSettings settings;  // the tick's one settings copy
  std::uint64_t cloud_session = 0;  // cloud_session_count() read just before `settings`
  GlintState snapshot;       // the working snapshot, published at step 8
  bool parley_clock = false;
  std::any hook_events;      // what the hook inbox gave in this tick, for the announcements
  bool first_sync = false;
  ClockChangeMarks marks;
};

// A captured screen as the tick forwards it: its checksum and the "glint://mirror" payload.
struct ForwardedFrame {
  std::string crc32;
  nlohmann::ordered_json payload;
};

struct TickStepHooks {
  // The clock operations.
  std::function<GlintState(AppState&, const DesktopSettings&)> refresh_device_status;
  std::function<void(AppState&, GlintState&)> lan_pairing_still_valid;
  // Sends "set_persona" with these fields and the desktop's time; the outcome is dropped.
  std::function<void(AppState&, const DesktopSettings&, const nlohmann::json& persona)> send_persona_with_time;
  std::function<void(AppState&, const DesktopSettings&, const std::string& language,
                     const std::optional<std::string>& wifi_ip, bool is_ap)>
      apply_clock_language;
  std::function<Result<ForwardedFrame>(AppState&, const DesktopSettings&)> capture_screen_mirror;

  // Steps of other subsystems. Those with a context may change its working snapshot before it is
  // published (steps 4 to 6).
  std::function<void(AppState&)> remember_foreground_terminal;  // on the blocking pool, not awaited
  std::function<void(AppState&, TickContext&)> sync_local_talk_host;
  std::function<void(AppState&, TickContext&)> push_local_talk_role;
  std::function<void(AppState&, TickContext&)> merge_hook_events;
  std::function<void(AppState&, TickContext&)> serve_local_talk_turn;
  std::function<void(AppState&, TickContext&)> sync_clock_task_list;
  std::function<void(AppState&)> clock_offline;  // a tick found no clock
  std::function<void(AppState&, TickContext&)> copilot_digest;
  std::function<void(AppState&, TickContext&)> announcements;
  std::function<void(AppState&, TickContext&)> voice_clips;
  std::function<void(AppState&, TickContext&)> send_decision;
};

}  // namespace kh

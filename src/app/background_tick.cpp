#include "app/background_tick.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "state/app_state.h"
#include "app/clock_identity_fill.h"
#include "state/shared_stores.h"
#include "state/tray_menu.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "device_config/device_config_store.h"

namespace kh {
namespace {

void log_step_failure(const char* step, const char* what) {
  std::fprintf(stderr, "[Kalvory Tick] %s failed: %s\n", step, what);
}

// Later subsystems plug many steps into the tick: one that throws must not end the tick, the loop
// or the process. Its error goes to the log and the tick goes on. False when the step failed.
template <class F>
bool run_step(const char* step, F&& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    log_step_failure(step, e.what());
  } catch (...) {
    log_step_failure(step, "unknown error");
  }
  return false;
}

template <class F, class... Args>
void call_hook(const char* step, const F& hook, Args&&... args) {
  if (hook) run_step(step, [&] { hook(std::forward<Args>(args)...); });
}

// Step 14: the persona and time push, when due. True when it was sent (step 15 follows).
bool sync_clock_persona_and_time(AppState& state, TickContext& tick) {
  std::optional<bool> first_sync;
  state.tick_memory.write([&](TickMemory& memory) {
    first_sync = take_persona_push(memory.persona, tick.snapshot.clock_hhmm, TickClock::now());
  });
  tick.first_sync = first_sync.value_or(false);
  if (!first_sync) return false;
  const CharacterStore store = character_store_snapshot(state);
  const std::string id = choose_persona_character(*first_sync, tick.snapshot.avatar_id, store.active_avatar_id);
  call_hook("persona push", state.hooks.tick.send_persona_with_time, state, tick.settings, persona_fields(store, id));
  return true;
}

// Step 15: the display language, then on a first sync the clock's identity.
void sync_clock_language_and_identity(AppState& state, TickContext& tick) {
  const DeviceConfigV1 config = device_config_snapshot(state);
  const std::string language = clock_language_for_tick(config.system.ui_lang, tick.settings.language);
  const std::string hint = trim(tick.snapshot.wifi_ip);
  call_hook("language push", state.hooks.tick.apply_clock_language, state, tick.settings, language,
            hint.empty() ? std::nullopt : std::optional<std::string>(hint), tick.snapshot.is_ap);
  if (tick.first_sync)
    fill_clock_identity(state, tick.snapshot.device_mac, tick.snapshot.fw_variant, tick.snapshot.fw_version);
}

// Step 16: one frame to the front end while its window is shown and the screen changed. The
// memory's lock is held for the decision and the update, never during the capture.
void forward_screen_mirror(AppState& state, TickContext& tick) {
  const auto& capture = state.hooks.tick.capture_screen_mirror;
  if (!capture || !state.shell.main_window_visible || !state.shell.main_window_visible()) return;
  bool due = false;
  state.tick_memory.write([&](TickMemory& m) { due = mirror_capture_due(m.mirror, tick.snapshot.fb_crc32); });
  if (!due) return;
  auto frame = capture(state, tick.settings);
  if (!frame) return;
  state.tick_memory.write([&](TickMemory& m) {
    remember_forwarded_frame(m.mirror, tick.snapshot.fb_crc32, frame->crc32, TickClock::now());
  });
  (void)state.emit("glint://mirror", frame->payload);
}

}  // namespace

void background_tick(AppState& state) {
  const TickStepHooks& hooks = state.hooks.tick;
  // 1. The foreground-terminal probe, not awaited. One at a time: a display server that stopped
  // answering holds one blocking thread, not one more at every tick.
  if (hooks.remember_foreground_terminal && !state.foreground_probe_busy.exchange(true)) {
    auto probe = hooks.remember_foreground_terminal;
    std::weak_ptr<AppState> weak = state.weak_from_this();
    run_step("foreground terminal", [&] {
      try {
        spawn_blocking(state, [probe, weak] {
          auto held = weak.lock();
          if (!held) return;
          struct Done {
            AppState& state;
            ~Done() { state.foreground_probe_busy = false; }
          } done{*held};
          probe(*held);
        });
      } catch (...) {
        state.foreground_probe_busy = false;
        throw;
      }
    });
  }
  TickContext tick;
  tick.cloud_session = cloud_session_count(state);
  if (!run_step("settings", [&] { tick.settings = settings_snapshot(state); })) return;  // 2
  if (hooks.refresh_device_status) {         // 3
    try {
      tick.snapshot = hooks.refresh_device_status(state, tick.settings);
    } catch (const std::exception& e) {
      // The refresh owns the snapshot's error: the clock shows offline with the reason.
      log_step_failure("status refresh", e.what());
      tick.snapshot = GlintState{};
      tick.snapshot.last_error = e.what();
    } catch (...) {
      log_step_failure("status refresh", "unknown error");
      tick.snapshot = GlintState{};
      tick.snapshot.last_error = "status refresh failed";
    }
  }
  if (hooks.sync_local_talk_host)  // 4
    call_hook("local talk host", hooks.sync_local_talk_host, state, tick);
  else
    call_hook("LAN pairing check", hooks.lan_pairing_still_valid, state, tick.snapshot);
  if (!tick.snapshot.local_talk_role.empty()) call_hook("local talk role", hooks.push_local_talk_role, state, tick);  // 5
  tick.parley_clock = tick.snapshot.fw_variant == "parley-clock";
  if (tick.parley_clock) call_hook("hook events", hooks.merge_hook_events, state, tick);  // 6
  if (!tick.snapshot.connected) {  // 7
    run_step("offline speaker settings", [&] {
      const DeviceConfigV1 config = device_config_snapshot(state);
      tick.snapshot.volume = std::min<uint8_t>(config.audio.volume_pct, 100);
      tick.snapshot.muted = config.audio.muted;
    });
  }
  run_step("state snapshot", [&] { state.glint_state.set(tick.snapshot); });  // 8
  call_hook("local talk turn", hooks.serve_local_talk_turn, state, tick);        // 9
  call_hook("clock task list", hooks.sync_clock_task_list, state, tick);         // 10
  run_step("tray status", [&] { refresh_tray_status(state, tick.snapshot, tick.settings.language); });  // 11
  run_step("state event", [&] { (void)emit_glint_state(state, tick.snapshot); });                       // 12
  if (!tick.snapshot.connected) {                                                                        // 13
    run_step("offline memory", [&] {
      state.tick_memory.write([](TickMemory& m) {
        m.persona.pushed = false;
        m.changes.partner_clip_handled.reset();
      });
    });
    call_hook("clock offline", hooks.clock_offline, state);
    return;
  }
  // Without its memory the tick cannot tell what it already did for this clock; it ends here.
  if (state.tick_memory.broken()) return;
  bool pushed = false;
  run_step("persona push", [&] { pushed = sync_clock_persona_and_time(state, tick); });  // 14
  if (pushed) run_step("language push", [&] { sync_clock_language_and_identity(state, tick); });  // 15
  run_step("screen mirror", [&] { forward_screen_mirror(state, tick); });  // 16
  bool detected = false;
  run_step("change detection", [&] {  // 17
    detected = state.tick_memory.write([&](TickMemory& m) {
      tick.marks = detect_clock_changes(m.changes, tick.snapshot, tick.parley_clock);
    });
  });
  if (!detected) return;
  call_hook("copilot digest", hooks.copilot_digest, state, tick);  // 18
  call_hook("announcements", hooks.announcements, state, tick);   // 19
  call_hook("voice clips", hooks.voice_clips, state, tick);       // 20
  if (tick.marks.send_decision && !tick.snapshot.partner_dialogue)
    call_hook("send decision", hooks.send_decision, state, tick);  // 21
}

std::jthread start_background_loop(const std::shared_ptr<AppState>& state, TickTiming timing) {
  std::weak_ptr<AppState> weak = state;
  return std::jthread([weak, timing](std::stop_token stop) {
    std::stop_source gone;
    std::stop_callback forward(stop, [&gone] { gone.request_stop(); });
    run_tick_loop(
        [&] {
          auto held = weak.lock();
          if (!held) {
            gone.request_stop();
            return;
          }
          background_tick(*held);
        },
        gone.get_token(), timing);
  });
}

void start_background_tick(std::shared_ptr<AppState> state) {
  // The hub never stops its heartbeat; the process' end takes the thread with it.
  start_background_loop(state).detach();
}

}  // namespace kh

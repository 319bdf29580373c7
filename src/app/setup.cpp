/*
 * Runs the shell's one-time setup and handles tray menu events. setup_hook builds the tray only
 * when given a builder and stores its four items in the state. It then binds the LAN realtime
 * listener, spawns the speech check and starts the background tick when that hook is set.
 */
#include "app/setup.h"

#include "state/app_state.h"
#include "app/lan_listener.h"
#include "speech/speech_status.h"

namespace kh {

Status setup_hook(const std::shared_ptr<AppState>& state, const SetupInputs& inputs, const TrayBuilder* build_tray) {
  if (build_tray != nullptr) {
    TrayLabels labels = tray_labels(inputs.language);
    std::weak_ptr<AppState> weak = state;
    // The handler holds only a weak pointer, so the tray owns no reference to the state, and an
    // event arriving after the state is gone does nothing.
    auto items = (*build_tray)(labels, [weak](const std::string& id) {
      if (auto s = weak.lock()) on_tray_menu_event(s, id);
    });
    // A failed tray build returns before the listener, the speech check or the tick start.
    if (!items) return Error{items.error()};
    state->tray_status_item.set(items->status);
    state->tray_mute_item.set(items->mute);
    state->tray_open_item.set(items->open);
    state->tray_quit_item.set(items->quit);
  }

  bind_lan_realtime_listener(state);

  std::string asr_locale = inputs.asr_locale;
  spawn_task(*state, [state, asr_locale] { startup_speech_check(*state, asr_locale); });

  if (state->hooks.start_background_tick) state->hooks.start_background_tick(state);
  return {};
}

void on_tray_menu_event(const std::shared_ptr<AppState>& state, const std::string& item_id) {
  if (item_id == "tray_open") {
    state->shell.show_main_window();
  } else if (item_id == "tray_quit") {
    if (state->shell.exit_app) state->shell.exit_app(0);
  } else if (item_id == "tray_mute") {
    // With no clock snapshot there is no current state to flip, so the toggle mutes, at the
    // configured volume or ConfiguredAudio's default.
    bool muted = true;
    std::uint8_t volume = 0;
    if (auto snapshot = state->glint_state.read()) {
      // For example, a snapshot that is muted at volume 40 unmutes at 40.
      muted = !snapshot->muted;
      volume = snapshot->volume;
    } else {
      volume = state->hooks.configured_audio ? state->hooks.configured_audio(*state).volume_pct : ConfiguredAudio{}.volume_pct;
    }
    if (!state->hooks.apply_audio_settings) return;
    auto apply = state->hooks.apply_audio_settings;
    spawn_task(*state, [apply, state, volume, muted] { apply(state, volume, std::nullopt, muted, false); });
  }
}

}  // namespace kh

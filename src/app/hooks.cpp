#include "app/hooks.h"

namespace kh {

void install_subsystem_hooks(SubsystemHooks& hooks) {
  // Filled as the subsystems land:
  //   device configuration: mirror_settings_into_device_config,
  //     voice_ref_rules, push_config_after_settings, configured_audio;
  //   clock voice and sound: apply_audio_settings;
  //   background tick: start_background_tick;
  //   voice conversation: serve_lan_realtime, detect_lan_ip.
  (void)hooks;
}

}  // namespace kh

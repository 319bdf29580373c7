#include "app/hooks.h"

#include "device_config/shell_services.h"

namespace kh {

void install_subsystem_hooks(SubsystemHooks& hooks) {
  // Filled as the subsystems land:
  //   clock voice and sound: apply_audio_settings;
  //   background tick: start_background_tick;
  //   voice conversation: serve_lan_realtime, detect_lan_ip.
  install_device_config_hooks(hooks);
}

}  // namespace kh

#include "app/hooks.h"

#include "cloud/cloud_commands.h"
#include "conversation/conversation_commands.h"
#include "copilot/ai_tools_commands.h"
#include "device_config/shell_services.h"
#include "device_ops/device_ops_commands.h"

namespace kh {

void install_subsystem_hooks(SubsystemHooks& hooks) {
  // Filled as the subsystems land:
  //   clock voice and sound: apply_audio_settings;
  //   voice conversation: serve_lan_realtime, detect_lan_ip.
  install_device_config_hooks(hooks);
  install_device_ops_hooks(hooks);
  install_cloud_hooks(hooks);
  install_ai_tools_hooks(hooks);
  install_conversation_hooks(hooks);
}

}  // namespace kh

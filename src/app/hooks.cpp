/*
 * Fills the hook slots that the subsystems and the background tick call each other through, one
 * install call per subsystem, and routes the copilot's announcements to the audio scenes.
 */
#include "app/registry.h"

#include "app/background_tick.h"
#include "clock_voice/audio_scenes.h"
#include "clock_voice/clock_voice_commands.h"
#include "cloud/cloud_commands.h"
#include "conversation/conversation_commands.h"
#include "copilot/ai_tools_commands.h"
#include "copilot/announcement_queue.h"
#include "copilot/copilot_commands.h"
#include "device_config/shell_services.h"
#include "device_ops/device_ops_commands.h"
#include "lan_realtime/lan_server_hooks.h"
#include "state/hooks.h"

namespace kh {

void install_subsystem_hooks(SubsystemHooks& hooks) {
  // The filled hooks are later copied into the shared state by load_app_state, so they need to be
  // complete before start_hub runs.
  install_device_config_hooks(hooks);
  install_device_ops_hooks(hooks);
  install_cloud_hooks(hooks);
  install_ai_tools_hooks(hooks);
  install_copilot_hooks(hooks);
  install_clock_voice_hooks(hooks);
  install_conversation_hooks(hooks);
  install_lan_realtime_hooks(hooks);
  hooks.start_background_tick = start_background_tick;
  // The copilot's announcements play as audio scenes, from the tick or from their queue.
  set_announcement_player(dispatch_tts_playback_item);
}

}  // namespace kh

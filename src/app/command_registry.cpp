/*
 * Builds the hub's single command table: each subsystem registers its commands into one fresh
 * table, which is then handed out as read-only.
 */
#include "app/registry.h"

#include "clock_voice/clock_voice_commands.h"
#include "cloud/cloud_commands.h"
#include "cloud_services/services_commands.h"
#include "conversation/conversation_commands.h"
#include "copilot/ai_tools_commands.h"
#include "copilot/copilot_commands.h"
#include "device_config/character_commands.h"
#include "device_config/set_flow.h"
#include "device_ops/device_ops_commands.h"
#include "lan_realtime/lan_server_hooks.h"
#include "link/link_commands.h"
#include "recorder/recorder_commands.h"
#include "speech/speech_commands.h"
#include "state/commands.h"

namespace kh {

std::shared_ptr<const CommandTable> build_command_table() {
  // The table is filled while still mutable and only then returned as a pointer to const, so every
  // holder shares the same fixed set of commands.
  auto table = std::make_shared<CommandTable>();
  // The shell's commands come first, then one call per subsystem; a subsystem's commands are
  // dispatched only once its register call is on this list.
  register_shell_commands(*table);
  register_link_commands(*table);
  register_character_commands(*table);
  register_device_config_commands(*table);
  register_device_ops_commands(*table);
  register_speech_commands(*table);
  register_clock_voice_commands(*table);
  register_cloud_commands(*table);
  register_cloud_services_commands(*table);
  register_ai_tools_commands(*table);
  register_copilot_commands(*table);
  register_recorder_commands(*table);
  register_conversation_commands(*table);
  register_lan_realtime_commands(*table);
  // Each further subsystem adds its line here as it lands.
  return table;
}


}  // namespace kh

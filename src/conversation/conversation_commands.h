#pragma once
// The front-end commands of voice conversation: the local model, the OpenAI intercom key test, the
// local brains and the LAN realtime status.
namespace kh {

struct CommandTable;
struct SubsystemHooks;

void register_conversation_commands(CommandTable& table);
// The background tick's local-talk steps and the LAN realtime server.
void install_conversation_hooks(SubsystemHooks& hooks);

}  // namespace kh

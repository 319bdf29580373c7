#pragma once
// The front-end commands of voice conversation: the local model and the OpenAI intercom key test.
namespace kh {

struct CommandTable;
struct SubsystemHooks;

void register_conversation_commands(CommandTable& table);
// The background tick's local-talk steps.
void install_conversation_hooks(SubsystemHooks& hooks);

}  // namespace kh

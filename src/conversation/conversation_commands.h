#pragma once
// The front-end commands of voice conversation: the local model, the OpenAI intercom key test, the
// local brains and the LAN realtime status.
namespace kh {

struct CommandTable;

void register_conversation_commands(CommandTable& table);

}  // namespace kh

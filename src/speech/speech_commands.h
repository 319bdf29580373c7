#pragma once
// The front-end commands of speech: the local whisper models and the speech permission request.
namespace kh {

struct CommandTable;

void register_speech_commands(CommandTable& table);

}  // namespace kh

#pragma once
// The recorder and notes commands of the front end.
namespace kh {

struct CommandTable;

void register_recorder_commands(CommandTable& table);

}  // namespace kh

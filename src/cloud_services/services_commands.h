#pragma once
// The cloud services as the front end reaches them: the studio proxy, the speech catalogue,
// realtime sessions and the remote agent.
namespace kh {

struct CommandTable;

void register_cloud_services_commands(CommandTable& table);

}  // namespace kh

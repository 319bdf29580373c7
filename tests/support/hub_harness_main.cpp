// hub-harness: the hub's command table and loopback bridge for end-to-end tests, with a control
// channel on standard input that stands in for the parts of the hub that push events on their
// own (the background tick and the clock). Each input line is
//   emit EVENT_NAME JSON
// and is published to every open front end, or
//   tool-call JSON
// which logs one clock tool call ({tool, args, ok, summary}) as the copilot's tool execution does
// and announces it with "glint://tool-call". The UI address is printed as the hub prints it.
#include <csignal>
#include <iostream>
#include <string>

#include "state/app_state.h"
#include "app/hub.h"
#include "state/runtime_asio.h"
#include "copilot/clock_tools.h"

int main() {
  // As the hub's own start does: a client that leaves mid-answer is a failed write, not the end.
  std::signal(SIGPIPE, SIG_IGN);
  kh::Hub hub = kh::start_hub({});
  auto bridge = kh::platform::start_bridge(kh::server_io(*hub.runtime), kh::bridge_door(hub), 0);
  if (!bridge) {
    std::cerr << bridge.error() << "\n";
    return 1;
  }
  std::cout << "Kalvory Hub UI: " << kh::platform::bridge_ui_address(**bridge) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("tool-call ", 0) == 0) {
      auto call = nlohmann::json::parse(line.substr(10), nullptr, false);
      if (!call.is_object()) continue;
      kh::record_clock_tool_call({call.value("timestamp", std::string("2026-01-01T00:00:00Z")), call.value("tool", std::string()),
                                  call.value("args", nlohmann::json::object()), call.value("ok", false),
                                  call.value("summary", std::string())});
      auto sent = hub.state->emit("glint://tool-call", nlohmann::ordered_json{{"tool", call.value("tool", std::string())}});
      std::cout << (sent ? "sent " : "refused ") << "glint://tool-call" << std::endl;
      continue;
    }
    if (line.rfind("emit ", 0) != 0) continue;
    auto space = line.find(' ', 5);
    std::string name = line.substr(5, space == std::string::npos ? std::string::npos : space - 5);
    auto payload = nlohmann::ordered_json::parse(space == std::string::npos ? "null" : line.substr(space + 1), nullptr, false);
    auto sent = hub.state->emit(name, payload);
    std::cout << (sent ? "sent " : "refused ") << name << std::endl;
  }
  kh::platform::stop_bridge(**bridge);
  kh::stop_hub(hub);
  return 0;
}

#pragma once
// Simulated clock input: a click on the main window's picture of the clock becomes a raw HIL
// action over USB, or the equivalent command of the clock's agent interface over the LAN.
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"

namespace kh {

struct AppState;

// What an action becomes over the LAN: the path, the body and the result's detail text.
struct HilSimLanRequest {
  std::string path;
  nlohmann::json body;
  std::string detail;
};

// Action names are matched exactly; any other text becomes a "hil_action" carrying its name.
HilSimLanRequest hil_sim_lan_request(const std::string& action);

// `send_hil_sim_action` (argument `action`): a raw action over USB or its LAN form by the transport
// mode. The `CommandResult` as JSON; never `ok` false: it succeeds or rejects.
Result<nlohmann::ordered_json> send_hil_sim_action(AppState& state, const std::string& action);

}  // namespace kh

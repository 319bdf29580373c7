#pragma once
// The copilot's call to an OpenClaw agent's HTTP gateway (its OpenAI-compatible chat endpoint):
// the agent's reply text, or an error text.
#include <string>

#include "core/result.h"

namespace kh {

Result<std::string> copilot_openclaw_chat(const std::string& base_url, const std::string& token,
                                          const std::string& agent_id, const std::string& system_prompt,
                                          const std::string& user_prompt);

}  // namespace kh

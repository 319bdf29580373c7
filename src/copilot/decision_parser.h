#pragma once
// Reads a typed or spoken reply as an approval, a rejection or neither, with the instruction that
// may follow the decision ("approve, then run the tests").
#include <string_view>

#include "copilot/assistant_feed.h"

namespace kh {

AssistantIntent parse_assistant_decision(std::string_view text);

// The instruction left after a decision phrase, without connectives, marks and fillers.
std::optional<std::string> extract_follow_up(std::string_view rest);

}  // namespace kh

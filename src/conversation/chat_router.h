#pragma once
// One answer from "the AI": the service the setting `ai_service` chooses ("kalvory", "local",
// "openai") gets one system prompt and one user text and returns one reply. No history is kept
// here; callers that want it put it into the user text. Blocks; safe to call from any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace kh {

struct DesktopSettings;
struct CharacterProfile;

struct ChatReply {
  std::string text;
  std::optional<std::int64_t> credits_remaining;  // only the vendor cloud reports a balance
};

Result<ChatReply> chat_with_ai_service(const DesktopSettings& settings, const CharacterProfile& character,
                                       const std::string& locale, const std::string& system_prompt,
                                       const std::string& user_text);

}  // namespace kh

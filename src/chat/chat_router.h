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

// Where the OpenAI service is reached; the public call uses the real API.
struct ChatEndpoints {
  std::string openai_base_url;  // ends in "/v1"
};
ChatEndpoints default_chat_endpoints();

// The same with the OpenAI base URL given (tests point it at a local fake).
Result<ChatReply> chat_with_ai_service_at(const ChatEndpoints& endpoints, const DesktopSettings& settings,
                                          const CharacterProfile& character, const std::string& locale,
                                          const std::string& system_prompt, const std::string& user_text);

}  // namespace kh

#include "conversation/chat_router.h"

#include "core/character_store.h"
#include "core/settings.h"

namespace kh {

// The services are wired in with the voice conversation; until then every call fails cleanly so
// callers take their fallback path.
Result<ChatReply> chat_with_ai_service(const DesktopSettings&, const CharacterProfile&, const std::string&,
                                       const std::string&, const std::string&) {
  return fail("AI chat is not available yet");
}

}  // namespace kh

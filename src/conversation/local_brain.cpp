#include "conversation/local_brain.h"

#include "core/settings.h"

namespace kh {

// Placeholder: no brain is wired yet.
LocalBrainReply ask_local_brain(const std::optional<std::string>&, const std::string&, const DesktopSettings&,
                                bool) {
  LocalBrainReply reply;
  reply.brain_used = "none";
  reply.error = "No local brain is available";
  return reply;
}

}  // namespace kh

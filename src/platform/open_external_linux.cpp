#include "platform/open_external.h"

#include "platform/child_process.h"

namespace kh::platform {

Status open_external(const std::string& target) { return spawn_detached({"xdg-open", target}); }

}  // namespace kh::platform

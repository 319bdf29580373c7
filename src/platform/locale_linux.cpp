#include "platform/locale.h"

namespace kh::platform {

// The language detection reads LC_ALL, LC_MESSAGES and LANG itself, in that order; a desktop
// session exports its chosen locale through them.
std::optional<std::string> user_locale_name() { return std::nullopt; }

}  // namespace kh::platform

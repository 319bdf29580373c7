#pragma once
// The desktop's per-user locale name. Linux has no separate per-user locale call beside the
// environment, so there is none here and the environment variables decide.
#include <optional>
#include <string>

namespace kh::platform {

std::optional<std::string> user_locale_name();

}  // namespace kh::platform

#pragma once
// The desktop's offline speech recogniser: Debian's PocketSphinx with its US English model.
#include <optional>
#include <string>

namespace kh::platform {

// The recogniser program when both it and its English model are installed.
std::optional<std::string> offline_recognizer_path();

}  // namespace kh::platform

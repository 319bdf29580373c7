#include "platform/speech_recognizer.h"

#include <filesystem>

#include "platform/child_process.h"

namespace kh::platform {

namespace {
// Where the pocketsphinx-en-us package puts its acoustic model.
constexpr const char* kEnglishModel = "/usr/share/pocketsphinx/model/en-us/en-us";
}  // namespace

std::optional<std::string> offline_recognizer_path() {
  std::error_code ec;
  if (!std::filesystem::is_directory(kEnglishModel, ec)) return std::nullopt;
  if (auto found = find_program("pocketsphinx_continuous")) return found;
  // Debian's place for it, when PATH is narrowed (services, tests).
  if (std::filesystem::is_regular_file("/usr/bin/pocketsphinx_continuous", ec)) return "/usr/bin/pocketsphinx_continuous";
  return std::nullopt;
}

}  // namespace kh::platform

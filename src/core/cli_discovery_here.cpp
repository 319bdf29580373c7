// The one file that knows the source folder this build was made from: kept apart so that no other
// compile differs between two clones of the project (ccache serves the second from the first).
#include <filesystem>

#include "core/cli_discovery.h"
#include "core/paths.h"

#ifndef KH_SOURCE_DIR
#define KH_SOURCE_DIR ""
#endif

namespace kh {

std::optional<std::string> discover_cli_bin_path() {
  return discover_cli_bin_path_from(std::filesystem::path(KH_SOURCE_DIR), current_exe_path());
}

}  // namespace kh

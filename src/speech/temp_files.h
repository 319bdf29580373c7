#pragma once
// Temporary files of the speech code ("{prefix}_{nanoseconds}_{counter}.{extension}"), all inside
// one private folder (mode 0700) made for this process, so other users cannot read or swap them.
#include <filesystem>
#include <string>

#include "core/result.h"

namespace kh {

// A new file name in the private folder; the folder is made on first use.
Result<std::filesystem::path> temp_file_path(const std::string& prefix, const std::string& extension);

}  // namespace kh

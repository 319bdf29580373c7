#pragma once
// Temporary files of the speech code ("{prefix}_{nanoseconds}_{counter}.{extension}"), all inside
// one private folder (mode 0700) made for this process, so other users cannot read or swap them.
// The folder goes when the process ends on purpose.
#include <filesystem>
#include <string>

#include "core/result.h"

namespace kh {

// A new file name in the private folder; the folder is made on first use.
Result<std::filesystem::path> temp_file_path(const std::string& prefix, const std::string& extension);

// Removes the private folder and what is in it, if this process made one and it is still the one
// it made (never following a link out of it). A later temp_file_path makes a new folder.
void remove_temp_folder();

// The same, as the process ends: from here on no new folder is made.
void end_temp_files();

}  // namespace kh

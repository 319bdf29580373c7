#pragma once
// Temporary audio files of the LAN voice server in the system temporary folder, created
// exclusively so that another local user cannot plant or swap them.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kh {

// "{prefix}{nanoseconds}_XXXXXX{suffix}" made with mkstemps and filled with `bytes`; the error
// text is the system's.
Result<std::filesystem::path> write_exclusive_temp_file(std::string_view prefix, std::string_view suffix,
                                                        std::string_view bytes);

}  // namespace kh

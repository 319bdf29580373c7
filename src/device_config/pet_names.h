#pragma once
// The names the clock shows for a character when neither the configuration nor the user names it.
#include <string>
#include <string_view>

namespace kh {

// The default name of a character (folded by the character id rule) in a clock language (folded by
// the clock language rule); languages without a column of their own use English.
std::string default_pet_name(std::string_view character_id, std::string_view language);

// True for a blank name, "Kalvory Spark" and any default pet name (exact, after trimming).
bool is_default_pet_name(std::string_view name);

}  // namespace kh

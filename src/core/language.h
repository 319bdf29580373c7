#pragma once
// Folds free-form language and device-model values into the hub's few known codes.
#include <optional>
#include <string>
#include <string_view>

namespace kh {

std::string normalize_app_language(std::string_view value);    // "en", "zh-CN", "zh-TW"
std::string normalize_clock_language(std::string_view value);  // en zh-CN zh-TW ja ko es fr de
std::string normalize_asr_locale(std::string_view value);      // en-US ja-JP zh-CN zh-TW
std::string asr_locale_for_language(std::string_view value);
std::string normalize_device_sku(std::string_view value);  // rz-40 rz-52 rz-63 qtm-20 desk-sentry-bot

// Where the desktop's own locale name comes from. The program installs the platform's locale
// facility at start, before anything asks for the language; without a reader only the environment
// counts.
using UserLocaleReader = std::optional<std::string> (*)();
void set_user_locale_reader(UserLocaleReader reader);

// The user's interface language, computed once per process.
std::string detect_system_language();
// The same detection from the desktop's locale and the environment as they are now, uncached.
std::string read_system_language();
// The detection itself, given the system's locale name (if any) and the environment reader.
std::string detect_language_from(const std::string* system_locale_name,
                                 const char* (*getenv_fn)(const char*));

}  // namespace kh

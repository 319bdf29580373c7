#pragma once
// Small pieces the cloud and OpenAI-compatible speech calls share.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kh {

// The most a speech service's reply may hold: audio (a synthesised clip, a preview) and JSON (a
// transcript, a status). A larger reply is refused as an error, never read on.
inline constexpr std::size_t kSpeechAudioReplyLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kSpeechJsonReplyLimit = 1024 * 1024;

// The base trimmed of blanks and trailing "/", "/v1" added unless present, then the path; an
// empty base is the public OpenAI API.
std::string openai_api_url(std::string_view base, std::string_view path);

// A JSON number as a signed 64-bit integer: integers as they are (large unsigned ones keep their
// bit pattern), fractions rounded half away from zero and saturated, NaN 0; else nothing.
std::optional<std::int64_t> json_value_as_i64(const nlohmann::json* value);

// The localised texts of the cloud speech error codes (English, zh-CN, zh-TW).
std::string cloud_speech_error_text(std::string_view language, std::string_view code);

}  // namespace kh

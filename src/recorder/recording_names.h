#pragma once
// The rules every recording name passes before it reaches a URL or a file: the strict rule of
// the recorder edition, the plain rule of the clock's recordings and notes, the query encoding,
// the stems of the saved files, and the check that keeps a saved file inside its folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kh {

// Trimmed; not empty, at most 128 bytes, no NUL, "/", "\", "..", leading "." or forbidden
// symbol, one plain path component. The errors are the recorder edition's Chinese texts.
Result<std::string> validate_recording_file_name(std::string_view text);
// A control character (U+0000..U+001F, U+007F..U+009F) or one of # $ & : ; < > ? ` |.
bool has_forbidden_file_name_char(std::string_view text);
// Every byte but ASCII letters, digits and - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode_component(std::string_view text);
// True when `path` has no parent or its parent is not `folder`, component by component.
bool path_leaves_folder(const std::filesystem::path& path, const std::filesystem::path& folder);
// The validated name joined to `folder`; "录音保存路径越权检查失败" when it would leave it.
Result<std::filesystem::path> recording_save_path(const std::filesystem::path& folder, std::string_view name);

// The trimmed name when it is not empty and holds no "..", "/", "\", NUL or other control
// character; nothing otherwise (the caller picks its own refusal text).
std::optional<std::string> check_note_file_name(std::string_view text);
// Without a final ".klvy", else without a final ".wav" (exact case); otherwise the whole name.
std::string recording_stem(std::string_view name);
// Without a final ".klvy" only: the stem of a clock recording's saved WAV.
std::string klvy_stem(std::string_view name);

}  // namespace kh

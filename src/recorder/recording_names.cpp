/*
 * Checks and reshapes user-given recording and note names before they reach a URL query or a
 * folder. A UTF-8 walker feeds the control and symbol checks. validate_recording_file_name applies
 * the strict rules, and recording_save_path builds on it by checking, component by component, that
 * the joined path's parent is the folder itself. Note names pass a looser check, and the stem
 * helpers strip a saved file's extension.
 */
#include "recorder/recording_names.h"

#include "core/text.h"

namespace kh {
namespace {

// The code points of UTF-8 text; a byte that starts no valid sequence counts as itself.
template <class F>
void for_each_code_point(std::string_view text, F&& visit) {
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = b;
    std::size_t len = 1;
    // A lead byte whose sequence would run past the end is visited as its own value, and the walk
    // advances by one byte, so a truncated tail never reads out of range.
    if (b >= 0xC0 && b < 0xE0 && i + 1 < text.size()) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && i + 2 < text.size()) {
      cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      len = 3;
    } else if (b >= 0xF0 && i + 3 < text.size()) {
      cp = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
      len = 4;
    }
    visit(cp);
    i += len;
  }
}

// Judged on decoded code points, so a two-byte C1 character such as U+0085 counts as a control
// while U+00E9 does not.
bool is_control(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool has_control(std::string_view text) {
  bool found = false;
  for_each_code_point(text, [&](std::uint32_t cp) { found = found || is_control(cp); });
  return found;
}

}  // namespace

bool has_forbidden_file_name_char(std::string_view text) {
  bool found = false;
  for_each_code_point(text, [&](std::uint32_t cp) {
    if (is_control(cp)) found = true;
    switch (cp) {
      case '#': case '$': case '&': case ':': case ';': case '<': case '>': case '?': case '`': case '|':
        found = true;
        break;
      default:
        break;
    }
  });
  return found;
}

Result<std::string> validate_recording_file_name(std::string_view text) {
  std::string name = trim(text);
  if (name.empty()) return fail("录音文件名不能为空");
  // The limit counts bytes after trimming, so 43 three-byte Chinese characters (129 bytes) are
  // already too long.
  if (name.size() > 128) return fail("录音文件名过长（最大 128 字符）");
  if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find("..") != std::string::npos || name.front() == '.')
    return fail("非法录音文件名（包含路径越权字符）: " + name);
  if (has_forbidden_file_name_char(name)) return fail("非法录音文件名（包含禁止符号）: " + name);
  // A second guard after the text checks: read as a path, the name must be one relative component
  // that is neither "." nor "..".
  std::filesystem::path as_path(name);
  auto first = as_path.begin();
  if (as_path.has_root_path() || first == as_path.end() || std::next(first) != as_path.end() || *first == "." ||
      *first == "..")
    return fail("非法录音文件名: " + name);
  return name;
}

// Example: "a b" becomes "a%20b", and "é" (UTF-8 C3 A9) becomes "%C3%A9".
std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool path_leaves_folder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  if (!path.has_parent_path()) return true;
  auto parent = path.parent_path();
  // The four-iterator std::equal also needs equal component counts, so folder "rec" with
  // "rec/x.wav" gives false, while "other/x.wav" gives true.
  return !std::equal(parent.begin(), parent.end(), folder.begin(), folder.end());
}

Result<std::filesystem::path> recording_save_path(const std::filesystem::path& folder, std::string_view name) {
  auto valid = validate_recording_file_name(name);
  if (!valid) return Error{valid.error()};
  auto path = folder / *valid;
  if (path_leaves_folder(path, folder)) return fail("录音保存路径越权检查失败");
  return path;
}

// Looser than the recording rule: a leading "." and symbols such as ":" or "#" pass here.
std::optional<std::string> check_note_file_name(std::string_view text) {
  std::string name = trim(text);
  if (name.empty() || name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || has_control(name))
    return std::nullopt;
  return name;
}

std::string recording_stem(std::string_view name) {
  // Exact-case suffix match: "take.klvy" and "take.wav" both give "take", while "take.WAV" stays
  // whole.
  if (ends_with(name, ".klvy")) return std::string(name.substr(0, name.size() - 5));
  if (ends_with(name, ".wav")) return std::string(name.substr(0, name.size() - 4));
  return std::string(name);
}

std::string klvy_stem(std::string_view name) {
  if (ends_with(name, ".klvy")) return std::string(name.substr(0, name.size() - 5));
  return std::string(name);
}

}  // namespace kh

/*
 * Hands text to the user's coding tools. Text is first flattened into one safe line. A target
 * application is then taken from the setting, or chosen from the visible windows, the foreground
 * window and the remembered terminal. Its window is found and activated, the clipboard is set and
 * paste keystrokes are sent. Lookup tables translate between process names, canonical application
 * names and setting spellings. One process-wide mutex serialises every delivery and every
 * clipboard copy, and deliver_voice_text picks between pasting into the frontmost window and
 * pasting into a terminal.
 */
#include "copilot/terminal_bridge.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "copilot/terminal_memory.h"
#include "chat/text_rules.h"
#include "core/text.h"
#include "platform/desktop_input.h"

namespace kh {

namespace {

// The order matters: choose_terminal_app scans it when neither the foreground nor the remembered
// app decides, so with both Cursor and Terminal windows open "Cursor" wins. known_app_name returns
// these exact spellings.
constexpr std::string_view kKnownApps[] = {"Antigravity", "Cursor", "Code",     "stable",   "Warp",
                                           "Ghostty",     "iTerm2", "iTerm",    "Terminal", "Claude"};

// Shell windows stand for "Terminal" (and "iTerm2", which has no Linux window of its own).
bool is_shell_process(const std::string& process_name) {
  // True for the name "Terminal" itself and for each shell process that terminal_app_for_process
  // maps to "Terminal", such as "konsole" or "pwsh".
  return app_name_for_process(process_name) == std::optional<std::string>("Terminal");
}

bool same_ascii_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Unknown processes keep their raw name, so they can still be compared with names.
std::string display_name(const std::string& process_name) {
  return app_name_for_process(process_name).value_or(process_name);
}

// Editors take Ctrl+V; terminals want Ctrl+Shift+V, as Ctrl+V is a control character there.
platform::PasteChord chord_for(const std::string& app) {
  // Warp, Ghostty, iTerm2, Terminal, "stable" and any unlisted target all get the terminal chord.
  if (app == "Code" || app == "Cursor" || app == "Antigravity" || app == "Claude")
    return platform::PasteChord::editor;
  return platform::PasteChord::terminal;
}

// A function-local static created on first use, shared by both paste functions and by
// copy_text_to_clipboard.
std::mutex& delivery_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool is_dropped_control(char32_t c) { return (c < 0x20 && c != U'\t') || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// A pending space is written only before a following character, and only once something has been
// written. Leading and trailing runs therefore vanish and inner runs shrink to one space: "a\r\n
// b" becomes "a b". A tab is not a line break, so it is kept.
std::string single_terminal_line(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < valid.size();) {
    char32_t c = 0;
    const std::size_t length = decode_utf8_char(valid, i, c);
    // A zero decoded length still advances one byte, so the loop cannot stall.
    i += length == 0 ? 1 : length;
    // Line breaks are turned into spaces before the control filter, so they become separators
    // instead of being dropped.
    if (is_line_break(c)) c = U' ';
    if (is_dropped_control(c)) continue;
    if (c == U' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    append_utf8_char(c, out);
  }
  return trim(out);
}

std::optional<std::string> app_name_for_process(const std::string& process_name) {
  return terminal_app_for_process(process_name);
}

// Case-insensitive, for example "cursor" gives "Cursor".
std::optional<std::string> known_app_name(const std::string& name) {
  for (std::string_view app : kKnownApps)
    if (same_ascii_case(app, name)) return std::string(app);
  return std::nullopt;
}

std::vector<std::string> app_process_names(const std::string& app) {
  // "stable" is treated as Warp here and in normalize_terminal_target.
  if (app == "Warp" || app == "stable") return {"stable", "Warp", "warp-terminal"};
  if (app == "Code") return {"Code", "Visual Studio Code", "code"};
  if (app == "iTerm" || app == "iTerm2") return {"iTerm2", "iTerm"};
  if (app == "Cursor") return {"Cursor", "cursor"};
  if (app == "Claude") return {"Claude", "claude"};
  if (app == "Ghostty") return {"Ghostty", "ghostty"};
  if (app == "Terminal") return {"Terminal"};
  if (app == "Antigravity") return {"Antigravity", "antigravity"};
  return {};
}

// "auto", blank or any unrecognised value gives nothing, which makes paste_into_terminal fall back
// to choose_terminal_app.
std::optional<std::string> normalize_terminal_target(const std::string& setting) {
  const std::string v = ascii_lower(trim(setting));
  if (v == "code" || v == "vscode" || v == "vs code" || v == "visual studio code") return "Code";
  if (v == "warp" || v == "warpterminal" || v == "stable") return "Warp";
  if (v == "iterm" || v == "iterm2" || v == "iterm.app") return "iTerm2";
  if (v == "claude" || v == "claude.app") return "Claude";
  if (v == "cursor") return "Cursor";
  if (v == "ghostty") return "Ghostty";
  if (v == "terminal" || v == "terminal.app") return "Terminal";
  if (v == "antigravity") return "Antigravity";
  return std::nullopt;
}

// Priority: a known foreground app, then the remembered app if one of its windows is listed, then
// the first app in kKnownApps that has a window, then the remembered app anyway, and finally
// "Terminal". Example: the foreground is a browser, the remembered app is "Warp" and the only
// window is process "stable"; "stable" matches Warp's process names, so the result is "Warp".
std::string choose_terminal_app(const std::vector<DesktopWindow>& windows, const std::optional<std::string>& foreground,
                                const std::string& remembered_raw) {
  // The foreground value is already a display name, so a shell in front arrives as "Terminal" and
  // wins.
  if (foreground)
    if (auto known = known_app_name(*foreground)) return *known;
  const std::string remembered = trim(remembered_raw);
  auto window_named = [&](std::string_view name) {
    for (const auto& w : windows)
      if (same_ascii_case(display_name(w.process_name), name)) return true;
    return false;
  };
  if (!remembered.empty()) {
    // With no window listing at all, the remembered app is trusted instead of being skipped.
    bool present = windows.empty();
    auto names = app_process_names(remembered);
    if (names.empty()) names.push_back(remembered);
    for (const auto& name : names) present = present || window_named(name);
    if (present) return remembered;
  }
  for (std::string_view app : kKnownApps)
    if (window_named(app)) return std::string(app);
  if (!remembered.empty()) return remembered;
  return "Terminal";
}

std::optional<DesktopWindow> find_app_window(const std::vector<DesktopWindow>& windows, const std::string& app) {
  // Terminal and iTerm2 match any shell process, whatever its name list says.
  const bool shells = same_ascii_case(app, "Terminal") || same_ascii_case(app, "iTerm2");
  auto names = app_process_names(app);
  if (names.empty()) names.push_back(app);
  for (const auto& w : windows) {
    const std::string process = trim(w.process_name);
    if (shells) {
      if (is_shell_process(process)) return w;
      continue;
    }
    for (const auto& name : names)
      if (same_ascii_case(process, name)) return w;
  }
  return std::nullopt;
}

// Order: flatten the text, lock, list the windows, resolve the target, find and activate its
// window, and only then touch the clipboard. Any failure before activation leaves the clipboard as
// it was.
Result<std::string> paste_into_terminal(const std::string& text, const std::string& terminal_target) {
  const std::string line = single_terminal_line(text);
  if (line.empty()) return fail("Cannot inject or paste empty voice text");
  std::lock_guard delivery(delivery_mutex());
  std::vector<DesktopWindow> windows;
  if (auto listed = platform::list_titled_windows())
    for (const auto& w : *listed) windows.push_back({w.id, w.process_name});
  std::optional<std::string> foreground;
  if (auto front = platform::foreground_window()) foreground = display_name(front->process_name);
  std::string target;
  if (auto named = normalize_terminal_target(terminal_target))
    target = *named;
  else
    target = choose_terminal_app(windows, foreground, last_terminal_app().read_or(""));
  std::optional<DesktopWindow> window;
  const unsigned long remembered = last_terminal_window().read_or(0);
  // The remembered window wins only while it is still listed and belongs to the target; otherwise
  // the first matching window in listing order is used. Zero means none was remembered.
  for (const auto& w : windows)
    if (remembered != 0 && w.id == remembered) window = find_app_window({w}, target);
  if (!window) window = find_app_window(windows, target);
  // Pasting into whatever happens to be in front could run the text in the wrong program.
  if (!window) return fail("No " + target + " window found to paste into");
  if (!platform::activate_window(window->id))
    return fail(fill_placeholders("Could not bring the {} window to the front", {target}));
  if (auto copied = platform::set_clipboard_text(line); !copied) return fail(copied.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  // The true flag, unlike the false in paste_into_frontmost_app, adds the Enter.
  if (auto keys = platform::send_paste_keystrokes(chord_for(target), true); !keys) return fail(keys.error());
  return target;
}

// There is no window search here. The clipboard is set at once, and the terminal chord is used
// only when the front process is a shell. A missing foreground window or a blank process name
// reports "frontmost-app".
Result<std::string> paste_into_frontmost_app(const std::string& text) {
  const std::string line = single_terminal_line(text);
  if (line.empty()) return fail("Cannot inject or paste empty voice text");
  std::lock_guard delivery(delivery_mutex());
  if (auto copied = platform::set_clipboard_text(line); !copied) return fail(copied.error());
  std::string name = "frontmost-app";
  platform::PasteChord chord = platform::PasteChord::editor;
  if (auto front = platform::foreground_window(); front && !trim(front->process_name).empty()) {
    name = front->process_name;
    if (is_shell_process(name)) chord = platform::PasteChord::terminal;
  }
  if (auto keys = platform::send_paste_keystrokes(chord, false); !keys) return fail(keys.error());
  return name;
}

Status copy_text_to_clipboard(const std::string& text) {
  // The shared lock makes a copy wait until any running delivery has sent its keystrokes.
  std::lock_guard delivery(delivery_mutex());
  return platform::set_clipboard_text(text);
}

// Text that flattens to nothing succeeds with nothing, not an error. The frontmost paste is used
// when the setting asks for it or the edition is "quillon-macro" (trimmed, any case). Otherwise a
// terminal paste happens only when auto-inject is on.
Result<std::optional<std::string>> deliver_voice_text(const std::string& edition, const std::string& text,
                                                      const DesktopSettings& settings) {
  const std::string normalized = single_terminal_line(normalize_multiline_text(text));
  if (normalized.empty()) return std::optional<std::string>();
  if (settings.paste_to_frontmost_cursor || ascii_lower(trim(edition)) == "quillon-macro") {
    auto pasted = paste_into_frontmost_app(normalized);
    if (!pasted) return fail(pasted.error());
    return std::optional<std::string>(*pasted);
  }
  if (!settings.auto_inject_terminal) return std::optional<std::string>();
  auto pasted = paste_into_terminal(normalized, settings.terminal_target);
  if (!pasted) return fail(pasted.error());
  return std::optional<std::string>(*pasted);
}

}  // namespace kh

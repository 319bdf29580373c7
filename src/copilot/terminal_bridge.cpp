#include "copilot/terminal_bridge.h"

#include <chrono>
#include <thread>

#include "copilot/terminal_memory.h"
#include "chat/text_rules.h"
#include "core/text.h"
#include "platform/desktop_input.h"

namespace kh {

namespace {

constexpr std::string_view kKnownApps[] = {"Antigravity", "Cursor", "Code",     "stable",   "Warp",
                                           "Ghostty",     "iTerm2", "iTerm",    "Terminal", "Claude"};

// Shell windows stand for "Terminal" (and "iTerm2", which has no Linux window of its own).
bool is_shell_process(const std::string& process_name) {
  return app_name_for_process(process_name) == std::optional<std::string>("Terminal");
}

bool same_ascii_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string display_name(const std::string& process_name) {
  return app_name_for_process(process_name).value_or(process_name);
}

// Editors take Ctrl+V; terminals want Ctrl+Shift+V, as Ctrl+V is a control character there.
platform::PasteChord chord_for(const std::string& app) {
  if (app == "Code" || app == "Cursor" || app == "Antigravity" || app == "Claude")
    return platform::PasteChord::editor;
  return platform::PasteChord::terminal;
}

}  // namespace

std::optional<std::string> app_name_for_process(const std::string& process_name) {
  return terminal_app_for_process(process_name);
}

std::optional<std::string> known_app_name(const std::string& name) {
  for (std::string_view app : kKnownApps)
    if (same_ascii_case(app, name)) return std::string(app);
  return std::nullopt;
}

std::vector<std::string> app_process_names(const std::string& app) {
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

std::string choose_terminal_app(const std::vector<DesktopWindow>& windows, const std::optional<std::string>& foreground,
                                const std::string& remembered_raw) {
  if (foreground)
    if (auto known = known_app_name(*foreground)) return *known;
  const std::string remembered = trim(remembered_raw);
  auto window_named = [&](std::string_view name) {
    for (const auto& w : windows)
      if (same_ascii_case(display_name(w.process_name), name)) return true;
    return false;
  };
  if (!remembered.empty()) {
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

Result<std::string> paste_into_terminal(const std::string& text, const std::string& terminal_target) {
  if (auto copied = platform::set_clipboard_text(text); !copied) return fail(copied.error());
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
  auto window = find_app_window(windows, target);
  // Pasting into whatever happens to be in front could run the text in the wrong program.
  if (!window) return fail("No " + target + " window found to paste into");
  (void)platform::activate_window(window->id);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  if (auto keys = platform::send_paste_keystrokes(chord_for(target), true); !keys) return fail(keys.error());
  return target;
}

Result<std::string> paste_into_frontmost_app(const std::string& text) {
  if (auto copied = platform::set_clipboard_text(text); !copied) return fail(copied.error());
  std::string name = "frontmost-app";
  platform::PasteChord chord = platform::PasteChord::editor;
  if (auto front = platform::foreground_window(); front && !trim(front->process_name).empty()) {
    name = front->process_name;
    if (is_shell_process(name)) chord = platform::PasteChord::terminal;
  }
  if (auto keys = platform::send_paste_keystrokes(chord, false); !keys) return fail(keys.error());
  return name;
}

Result<std::optional<std::string>> deliver_voice_text(const std::string& edition, const std::string& text,
                                                      const DesktopSettings& settings) {
  const std::string normalized = normalize_multiline_text(text);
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

/*
 * Keeps a process-wide memory of the last terminal application and window in two function-local
 * static cells, and maps process names to canonical application names.
 * remember_foreground_terminal probes the foreground window once and updates both cells only when
 * terminal_app_for_process recognises its process. Readers fall back to "" and 0 when nothing has
 * been remembered.
 */
#include "copilot/terminal_memory.h"

#include <array>
#include <string_view>

#include "core/text.h"
#include "platform/desktop_input.h"

namespace kh {

Cell<std::string>& last_terminal_app() {
  static Cell<std::string> cell;
  return cell;
}

Cell<unsigned long>& last_terminal_window() {
  static Cell<unsigned long> cell;
  return cell;
}

std::optional<std::string> terminal_app_for_process(const std::string& process_name) {
  // kApps entries are compared ignoring case and returned in their table spelling, so "CURSOR"
  // gives "Cursor". kTerminals entries are lowercase because they are compared with the lowered
  // name, and every one of them maps to "Terminal", so "Konsole" gives "Terminal".
  static constexpr std::array<std::string_view, 10> kApps = {
      "Antigravity", "Cursor", "Code", "stable", "Warp", "Ghostty", "iTerm2", "iTerm", "Terminal", "Claude"};
  // Windows terminals, then Linux ones; "gnome-terminal-" is the server's name cut to the 15
  // characters that /proc keeps.
  static constexpr std::array<std::string_view, 17> kTerminals = {
      "wt", "cmd", "pwsh", "powershell", "windowsterminal", "gnome-terminal-server", "gnome-terminal-",
      "gnome-terminal", "konsole", "kitty", "alacritty", "xterm", "wezterm", "wezterm-gui", "tilix", "foot",
      "footclient"};
  const std::string name = trim(process_name);
  const std::string lower = ascii_lower(name);
  for (std::string_view app : kApps) {
    if (lower == ascii_lower(app)) return std::string(app);
  }
  for (std::string_view terminal : kTerminals) {
    if (lower == terminal) return std::string("Terminal");
  }
  return std::nullopt;
}

void remember_foreground_terminal() {
  auto front = platform::probe_foreground_window();
  if (!front) return;
  auto app = terminal_app_for_process(front->process_name);
  // A window that is not a recognised terminal leaves the remembered app and window untouched.
  if (!app) return;
  (void)last_terminal_app().set(*app);
  (void)last_terminal_window().set(front->id);
}

}  // namespace kh

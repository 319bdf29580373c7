#pragma once
// Recognised or typed instructions reach the user's coding tools by the clipboard and synthesised
// keystrokes: the chosen terminal or editor is found, brought to the front and pasted into.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/settings.h"

namespace kh {

// The canonical application name of a process name ("Terminal" for the shells), or nothing.
std::optional<std::string> app_name_for_process(const std::string& process_name);
// The known application name matching `name` ignoring ASCII case, or nothing.
std::optional<std::string> known_app_name(const std::string& name);
// The process names that belong to an application name.
std::vector<std::string> app_process_names(const std::string& app);
// The application a `terminal_target` setting names; nothing for the automatic choice.
std::optional<std::string> normalize_terminal_target(const std::string& setting);

// A visible, titled window and its process name.
struct DesktopWindow {
  unsigned long id = 0;
  std::string process_name;
};
// Which application the automatic choice picks from the windows, the foreground window's display
// name and the remembered terminal.
std::string choose_terminal_app(const std::vector<DesktopWindow>& windows, const std::optional<std::string>& foreground,
                                const std::string& remembered);
// The first window of the application, in the listing's order (the one in front first).
std::optional<DesktopWindow> find_app_window(const std::vector<DesktopWindow>& windows, const std::string& app);

// Text from outside as one line that a terminal cannot read as anything but typed text: line
// breaks (LF, CR, VT, FF, NEL, U+2028, U+2029) become spaces, other C0 controls but tab, DEL and
// the C1 controls are dropped (a control sequence could end a bracketed paste, a line break would
// run what follows), runs of spaces collapse and the ends are trimmed. Works on characters:
// bytes that are no UTF-8 become U+FFFD, multi-byte text stays whole.
std::string single_terminal_line(std::string_view text);

// Deliveries run one at a time, from setting the clipboard to the Enter, so that two of them
// never paste each other's text or type into each other's window.
//
// Finds the target's window (the remembered terminal window first, then the one in front first),
// brings it to the front, puts the text as one line on the clipboard and pastes it followed by
// Enter. Blocking. The target application name, or an error text; nothing is typed and the
// clipboard is untouched when no window is found or it does not come to the front.
Result<std::string> paste_into_terminal(const std::string& text, const std::string& terminal_target);
// Pastes the text as one line into whatever window is in front, without Enter; its process name or
// "frontmost-app".
Result<std::string> paste_into_frontmost_app(const std::string& text);

// Puts the text on the clipboard between deliveries, never inside one: a copy made while a
// delivery waits for its paste would be what the window receives before the Enter.
Status copy_text_to_clipboard(const std::string& text);

// How a recognised text is handed on: nothing (not delivered), or the receiving application.
Result<std::optional<std::string>> deliver_voice_text(const std::string& edition, const std::string& text,
                                                      const DesktopSettings& settings);

}  // namespace kh

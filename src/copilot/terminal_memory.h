#pragma once
// The terminal or AI editor the user had in front most recently, for pasting with the target
// "auto". Process-wide, empty at start, never saved.
#include <optional>
#include <string>

#include "core/cell.h"

namespace kh {

Cell<std::string>& last_terminal_app();
// The X window of that terminal, 0 until one was seen: the automatic target pastes into the
// window the user last worked in, not into the oldest window of the same program.
Cell<unsigned long>& last_terminal_window();

// The canonical application name of a terminal-like process name, or nothing.
std::optional<std::string> terminal_app_for_process(const std::string& process_name);

// One check of the foreground window: a recognised terminal replaces both cells; anything else
// leaves them as they were. Runs on the blocking pool.
void remember_foreground_terminal();

}  // namespace kh

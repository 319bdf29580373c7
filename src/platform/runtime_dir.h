#pragma once
// A folder for the hub's run-time files (the tray's icon) that only this user can reach.
#include <filesystem>

#include "core/result.h"

namespace kh::platform {

// "kalvory-hub" inside XDG_RUNTIME_DIR when that is set, else a folder this process makes by
// mkdtemp in the temporary folder (the same one for every call until it is removed), never a name
// another user could make first. An existing folder is refused when it is a link, belongs to
// another user or is open to others; so is an XDG_RUNTIME_DIR that is.
Result<std::filesystem::path> private_runtime_dir();

// Removes the folder private_runtime_dir made in the temporary folder, with what is in it, if it
// is still the one made (see process_folder.h); a later call makes a new one. The folder in
// XDG_RUNTIME_DIR stays for the next start.
void remove_private_runtime_dir();

// The same, as the process ends: from here on no folder is made in the temporary folder.
void end_private_runtime_dir();

// A folder that every hub this user runs finds again, for what those hubs share (the USB lock
// file): "kalvory-hub" inside XDG_RUNTIME_DIR when that is set (checked as above), else the data
// folder (through a link, its target), made 0700 when missing and refused when others may write
// to it. Never the shared
// temporary folder, where another user could hold or spoil the file first.
Result<std::filesystem::path> user_runtime_dir();

}  // namespace kh::platform

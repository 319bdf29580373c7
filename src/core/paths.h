#pragma once
// Where the hub keeps its files, and the crash-safe way it writes them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kh {

namespace fs = std::filesystem;

// Path to text, with U+FFFD for what is no valid UTF-8.
std::string path_text(const fs::path& path);

// HOME, else USERPROFILE, else the home of this user's entry in the password database (empty when
// there is none); a variable set to "" counts as set.
fs::path home_dir();
// The data folder: ".kalvory" inside the home folder. Not created here.
fs::path app_data_dir();
// The output folders inside the data folder (not created here): recordings and meeting minutes.
fs::path recordings_dir();
fs::path minutes_dir();
// The system temporary folder (TMPDIR, else /tmp).
fs::path temp_dir();

// True when `path` is the data folder or lies inside it, by its components (nothing is resolved).
bool in_data_dir(const fs::path& path);

// Creates `dir` and its missing parents. The data folder is made private (0700) when this call
// creates it, and so is every folder inside it down to `dir`, whatever the umask, also one that
// already existed (a link there is left alone). An existing data folder is left to the start check.
Status create_dir_all(const fs::path& dir);

// Makes an existing data folder private (0700) whoever created it and however: an older run, a
// writer that made it with the default mode. Through a link its target is; a folder of another
// user is left alone. Called at start.
void make_data_dir_private();

// The start check of the data folder: without HOME there must be a password-database entry whose
// home exists; the data folder is created private (0700) when missing, and refused when it belongs
// to another user or other users may write to it (all others, or a group not the user's own): they
// could have put their own settings in it.
// The error says what is wrong, for the user to read.
Status prepare_data_dir();

// Writes `bytes` to a new file beside `path` (a unique name, created exclusively), flushes it to
// disk, renames it over `path` and flushes the folder, so a crash or a power loss leaves either
// the old or the new file, never a truncated one. `path` itself is replaced, never followed when
// it is a link. `private_file` makes it 0600, and so does a path in the data folder. On failure
// the error text is the system's message.
Status write_file_atomic(const fs::path& path, std::string_view bytes, bool private_file = false);

// Opens `path` for writing, created or emptied; the descriptor is the caller's to close. In the
// data folder the file is private (0600) whatever the umask, also one an older run left readable
// (another user's file there is refused); elsewhere a new file takes the umask's mode.
Result<int> open_file_for_writing(const fs::path& path);

// Writes `bytes` to `path` opened as above, in place: for files that a crash may leave cut short.
Status write_whole_file(const fs::path& path, std::string_view bytes);

// Removes the temporary files `write_file_atomic` left beside `path` when a crash cut it short.
// A store calls it when it loads.
void remove_stale_temporaries(const fs::path& path);

// The whole file as bytes, or the system's error text.
Result<std::string> read_file(const fs::path& path);

// The running program's own path, when the system tells it.
std::optional<fs::path> current_exe_path();

}  // namespace kh

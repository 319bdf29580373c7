#pragma once
// A private folder (mode 0700) that the process makes for itself with mkdtemp and removes when done
// with it. It is known by its place and its identity: a name that comes to lead elsewhere (a link,
// a folder someone made after a cleaner of old temporary files took ours) is neither used nor
// removed, and emptying it never follows a link out of it.
#include <sys/types.h>

#include <filesystem>
#include <mutex>

#include "core/result.h"

namespace kh::platform {

// One such folder; its user keeps it for the life of the process.
struct ProcessFolder {
  std::mutex mutex;
  std::filesystem::path path;  // empty: none made since the last removal
  dev_t device = 0;
  ino_t inode = 0;
  bool ended = false;  // the process is ending: no new folder
};

// The folder, made from `pattern` (a path ending in "XXXXXX") when there is none yet or the one
// made is no longer ours.
Result<std::filesystem::path> process_folder(ProcessFolder& folder, const std::filesystem::path& pattern);

// Removes the folder and what is in it, if it is still the one made; a later process_folder makes
// a new one, unless `ending`: from then on none is made.
void remove_process_folder(ProcessFolder& folder, bool ending);

}  // namespace kh::platform

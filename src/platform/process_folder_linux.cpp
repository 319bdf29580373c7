#include "platform/process_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace kh::platform {

namespace {

// Nothing the hub makes has folders inside its own; a few levels are removed all the same (a
// helper program may make one), and no more, so a hostile tree cannot exhaust the stack.
constexpr int kRemovalDepth = 8;

bool is_ours(const struct stat& info, const ProcessFolder& folder) {
  return S_ISDIR(info.st_mode) && info.st_dev == folder.device && info.st_ino == folder.inode &&
         info.st_uid == ::geteuid();
}

bool still_ours(const ProcessFolder& folder) {
  struct stat info{};
  return ::lstat(folder.path.c_str(), &info) == 0 && is_ours(info, folder);
}

// Removes everything inside the open folder `dir`; links are removed, never followed.
void remove_contents(int dir, int depth) {
  int listing = ::dup(dir);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  // The copy shares its read position with `dir`, which an earlier round left at the end.
  ::rewinddir(entries);
  while (struct dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir, entry->d_name, 0) == 0 || errno != EISDIR || depth >= kRemovalDepth) continue;
    int inner = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) continue;
    remove_contents(inner, depth + 1);
    ::close(inner);
    ::unlinkat(dir, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(entries);
}

// Removes the folder through its parent, having checked that the name still leads to our folder.
void remove_folder(const ProcessFolder& folder) {
  const std::string parent_path = folder.path.parent_path().string();
  const std::string name = folder.path.filename().string();
  int parent = ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  int dir = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info{};
  if (dir >= 0 && ::fstat(dir, &info) == 0 && is_ours(info, folder)) {
    // A file may still be being made in it (a synthesiser writing a name handed out before): a few
    // more rounds take that too.
    for (int round = 0; round < 3; ++round) {
      remove_contents(dir, 0);
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) break;
    }
  }
  if (dir >= 0) ::close(dir);
  ::close(parent);
}

}  // namespace

Result<std::filesystem::path> process_folder(ProcessFolder& folder, const std::filesystem::path& pattern) {
  std::lock_guard lock(folder.mutex);
  if (folder.ended) return fail("the program is ending");
  if (!folder.path.empty() && still_ours(folder)) return folder.path;
  std::string made = pattern.string();
  if (::mkdtemp(made.data()) == nullptr) return fail(made + ": " + std::strerror(errno));
  struct stat info{};
  if (::lstat(made.c_str(), &info) != 0) return fail(made + ": " + std::strerror(errno));
  folder.path = made;
  folder.device = info.st_dev;
  folder.inode = info.st_ino;
  return folder.path;
}

void remove_process_folder(ProcessFolder& folder, bool ending) {
  std::lock_guard lock(folder.mutex);
  if (!folder.path.empty()) remove_folder(folder);
  folder.path.clear();
  folder.ended = folder.ended || ending;
}

}  // namespace kh::platform

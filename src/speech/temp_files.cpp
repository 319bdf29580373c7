#include "speech/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>

namespace kh {

namespace {

// Nothing this code makes has folders inside the private one; a few levels are removed all the same
// (a helper program may make one), and no more, so a hostile tree cannot exhaust the stack.
constexpr int kRemovalDepth = 8;

// The folder this process made, known by its place and its identity: a folder by the same name
// made by anyone else later is not ours.
struct PrivateFolder {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
  bool ended = false;  // the process is ending: no new folder
};

std::mutex g_mutex;
PrivateFolder g_folder;

bool is_ours(const struct stat& info, const PrivateFolder& folder) {
  return S_ISDIR(info.st_mode) && info.st_dev == folder.device && info.st_ino == folder.inode &&
         info.st_uid == ::geteuid();
}

bool still_ours(const PrivateFolder& folder) {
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
void remove_folder(const PrivateFolder& folder) {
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

void remove_locked(bool ending) {
  if (!g_folder.path.empty()) remove_folder(g_folder);
  g_folder.path.clear();
  g_folder.ended = g_folder.ended || ending;
}

Result<std::filesystem::path> private_folder() {
  std::lock_guard lock(g_mutex);
  if (g_folder.ended) return fail("the program is ending");
  if (!g_folder.path.empty() && still_ours(g_folder)) return g_folder.path;
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "kalvory-XXXXXX").string();
  if (ec) pattern = "/tmp/kalvory-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return fail(fmt::format("mkdtemp failed: {}", std::strerror(errno)));
  struct stat info{};
  if (::lstat(pattern.c_str(), &info) != 0) return fail(fmt::format("mkdtemp failed: {}", std::strerror(errno)));
  g_folder.path = pattern;
  g_folder.device = info.st_dev;
  g_folder.inode = info.st_ino;
  return g_folder.path;
}

}  // namespace

Result<std::filesystem::path> temp_file_path(const std::string& prefix, const std::string& extension) {
  static std::atomic<std::uint64_t> counter{0};
  auto folder = private_folder();
  if (!folder) return Error{folder.error()};
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return *folder / fmt::format("{}_{}_{}.{}", prefix, nanos, counter.fetch_add(1), extension);
}

void remove_temp_folder() {
  std::lock_guard lock(g_mutex);
  remove_locked(false);
}

void end_temp_files() {
  std::lock_guard lock(g_mutex);
  remove_locked(true);
}

}  // namespace kh

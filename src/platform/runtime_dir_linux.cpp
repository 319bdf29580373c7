#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/paths.h"
#include "platform/process_folder.h"

namespace kh::platform {

namespace fs = std::filesystem;

namespace {

// The folder made in the temporary folder when there is no XDG_RUNTIME_DIR.
ProcessFolder g_made_folder;

// A folder someone else owns or can write to could have its files swapped under the hub. A link
// is refused unless `follow` (the data folder, which the user may keep elsewhere).
Status check_private_folder(const fs::path& dir, mode_t forbidden, bool follow = false) {
  struct stat st{};
  if ((follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0)
    return fail(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail(dir.string() + " belongs to another user");
  if ((st.st_mode & forbidden) != 0) return fail(dir.string() + " is open to other users");
  return {};
}

// `dir` made 0700 when missing, then checked.
Result<fs::path> own_folder(const fs::path& dir, mode_t forbidden, bool follow = false) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(dir.string() + ": " + std::strerror(errno));
  if (auto checked = check_private_folder(dir, forbidden, follow); !checked) return Error{checked.error()};
  return dir;
}

// "kalvory-hub" in XDG_RUNTIME_DIR, or nothing when that is not set.
std::optional<Result<fs::path>> xdg_runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const fs::path base(runtime);
  if (auto checked = check_private_folder(base, S_IWGRP | S_IWOTH); !checked) return Result<fs::path>(Error{checked.error()});
  return own_folder(base / "kalvory-hub", S_IRWXG | S_IRWXO);
}

}  // namespace

Result<fs::path> user_runtime_dir() {
  if (auto xdg = xdg_runtime_folder()) return std::move(*xdg);
  std::error_code ignored;
  fs::create_directories(app_data_dir().parent_path(), ignored);
  return own_folder(app_data_dir(), S_IWGRP | S_IWOTH, /*follow=*/true);
}

Result<fs::path> private_runtime_dir() {
  if (auto xdg = xdg_runtime_folder()) return std::move(*xdg);
  return process_folder(g_made_folder, temp_dir() / "kalvory-hub-XXXXXX");
}

void remove_private_runtime_dir() { remove_process_folder(g_made_folder, false); }

void end_private_runtime_dir() { remove_process_folder(g_made_folder, true); }

}  // namespace kh::platform

/*
 * Locates the task-lamp script by trying fixed relative paths, first beside the build's source
 * folder, then in up to eight folders walking up from the executable's path. It takes the first
 * candidate that trusted_script_path resolves. That resolver walks the path from "/" one component
 * at a time with lstat and expands each link into its work list, so ownership and write bits are
 * checked on every folder and link met. It returns the fully resolved path for callers to record.
 */
#include "core/cli_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/paths.h"
#include "core/text.h"

namespace kh {

namespace {

constexpr const char* kFirmwareProject = "rz40-firmware";
constexpr const char* kScript = "tools/task-lamp-cli/bin/task-lamp.mjs";

// Each step must belong to either the running user or uid 0.
bool owned_by_user_or_root(const struct stat& st) { return st.st_uid == ::getuid() || st.st_uid == 0; }

bool writable_by_others(const struct stat& st) {
  // With neither the group nor the other write bit set, nobody else can write the entry.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  // A root-owned sticky folder such as /tmp: others cannot replace what lies in it.
  return !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0);
}

std::vector<std::string> path_steps(const fs::path& path) {
  std::vector<std::string> steps;
  for (const fs::path& part : path.relative_path()) steps.push_back(part.string());
  return steps;
}

}  // namespace

std::optional<fs::path> trusted_script_path(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  // A relative path is anchored at the current folder; if that folder cannot be read, the path is
  // refused.
  fs::path start = path.is_absolute() ? path : fs::current_path(ec) / path;
  if (ec) return std::nullopt;
  // Resolved one step at a time from "/", so that every folder, link and link target the
  // resolution passes through is looked at, not only where it ends.
  struct stat st{};
  if (::lstat("/", &st) != 0 || !owned_by_user_or_root(st) || writable_by_others(st)) return std::nullopt;
  std::vector<std::string> todo = path_steps(start);
  std::reverse(todo.begin(), todo.end());  // the next step at the back
  fs::path at = "/";
  int links = 0;
  while (!todo.empty()) {
    const std::string step = std::move(todo.back());
    todo.pop_back();
    // Empty and "." components leave the position unchanged, whether they come from the given path
    // or from a link target.
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      // parent_path of "/" is "/", so a ".." at the root stays at the root.
      at = at.parent_path();  // already checked on the way down
      continue;
    }
    const fs::path next = at / step;
    if (::lstat(next.c_str(), &st) != 0 || !owned_by_user_or_root(st)) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      // Caps link expansions at 40, so a loop of links ends in refusal instead of spinning.
      if (++links > 40) return std::nullopt;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec || target.empty()) return std::nullopt;
      std::vector<std::string> more = path_steps(target);
      // The target's components go onto the back in reverse, so its first component is popped
      // next. An absolute target restarts at "/", while a relative one continues from the link's
      // folder, because at was not advanced to the link. Example: at "/a", link "b" pointing to
      // "../c" with "x" still pending resolves to /c/x.
      todo.insert(todo.end(), more.rbegin(), more.rend());
      if (target.is_absolute()) at = "/";
      continue;
    }
    // A link's own mode bits never reach this test; only real folders and files are checked here.
    if (writable_by_others(st)) return std::nullopt;
    at = next;
  }
  // Only real entries advance at, so the result holds no link and no dot-dot step.
  return at;
}

bool script_path_is_trusted(const fs::path& path) { return trusted_script_path(path).has_value(); }

std::optional<std::string> discover_cli_bin_path_from(const fs::path& source_dir,
                                                      const std::optional<fs::path>& exe_path) {
  std::string project = kFirmwareProject;
  if (!source_dir.empty()) {
    // Four guesses: the script under projects/rz40-firmware two or one levels up, or the tools
    // folder itself two or one levels up.
    const std::vector<fs::path> build_time = {
        source_dir / ("../../projects/" + project + "/" + kScript),
        source_dir / ("../projects/" + project + "/" + kScript),
        source_dir / (std::string("../../") + kScript),
        source_dir / (std::string("../") + kScript),
    };
    for (const auto& c : build_time)
      if (auto trusted = trusted_script_path(c)) return to_valid_utf8(trusted->string());
  }
  if (!exe_path) return std::nullopt;
  std::vector<fs::path> candidates;
  fs::path at = *exe_path;
  // The first round joins onto the executable's path itself, then onto each parent. It stops after
  // eight rounds or at the root, where parent_path returns the same path.
  for (int i = 0; i < 8; ++i) {
    candidates.push_back(at / ("projects/" + project + "/" + kScript));
    candidates.push_back(at / kScript);
    candidates.push_back(at / "task-lamp-cli/bin/task-lamp.mjs");
    if (!at.has_parent_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  for (const auto& c : candidates)
    if (auto trusted = trusted_script_path(c)) return to_valid_utf8(trusted->string());
  return std::nullopt;
}

}  // namespace kh

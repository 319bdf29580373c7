#include "core/cli_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/paths.h"
#include "core/text.h"

namespace kh {

namespace {

constexpr const char* kFirmwareProject = "rz40-firmware";
constexpr const char* kScript = "tools/task-lamp-cli/bin/task-lamp.mjs";

bool path_exists(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

std::string resolve(const fs::path& candidate) {
  std::error_code ec;
  fs::path canon = fs::canonical(candidate, ec);
  return to_valid_utf8((ec ? candidate : canon).string());
}

}  // namespace

bool script_path_is_trusted(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec) return false;
  uid_t me = ::getuid();
  for (fs::path at = p;; at = at.parent_path()) {
    struct stat st{};
    if (::stat(at.c_str(), &st) != 0) return false;
    if (st.st_uid != me && st.st_uid != 0) return false;
    // A root-owned sticky folder such as /tmp is fine: others cannot replace what lies in it.
    bool sticky_root = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root) return false;
    if (at == at.parent_path()) break;
  }
  return true;
}

std::optional<std::string> discover_cli_bin_path_from(const fs::path& source_dir,
                                                      const std::optional<fs::path>& exe_path) {
  std::string project = kFirmwareProject;
  if (!source_dir.empty()) {
    const std::vector<fs::path> build_time = {
        source_dir / ("../../projects/" + project + "/" + kScript),
        source_dir / ("../projects/" + project + "/" + kScript),
        source_dir / (std::string("../../") + kScript),
        source_dir / (std::string("../") + kScript),
    };
    for (const auto& c : build_time)
      if (path_exists(c) && script_path_is_trusted(c)) return resolve(c);
  }
  if (!exe_path) return std::nullopt;
  std::vector<fs::path> candidates;
  fs::path at = *exe_path;
  for (int i = 0; i < 8; ++i) {
    candidates.push_back(at / ("projects/" + project + "/" + kScript));
    candidates.push_back(at / kScript);
    candidates.push_back(at / "task-lamp-cli/bin/task-lamp.mjs");
    if (!at.has_parent_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  for (const auto& c : candidates)
    if (path_exists(c) && script_path_is_trusted(c)) return resolve(c);
  return std::nullopt;
}

}  // namespace kh

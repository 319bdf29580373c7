/*
 * Rewrites another program's configuration files so that a crash leaves the old or the new content
 * whole. A write first resolves symbolic links (write_target), then renames a flushed temporary
 * file over the target (replace_at) or, for a file with several hard links, overwrites it in place
 * (overwrite_at); both keep the old permission bits. Backups go through replace_at on their own
 * name, and callers take them before the write.
 */
#include "copilot/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/json_limits.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/json_record.h"

namespace kh {
namespace {

namespace fs = std::filesystem;

// The file a write lands in: a link's final target, so that the link itself stays.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  fs::path at = path;
  // At most 40 hops are followed, so a link loop stops at the last link reached, and a failed read
  // stops at the current link. A relative target counts from the link's folder: /a/cfg pointing to
  // ../b/cfg gives /a/../b/cfg.
  for (int hops = 0; hops < 40 && fs::is_symlink(at, ec); ++hops) {
    fs::path next = fs::read_symlink(at, ec);
    if (ec) break;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status replace_at(const fs::path& target, std::string_view bytes, mode_t mode) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // The temporary file sits in the target's own folder because rename replaces atomically only
  // within one filesystem; mkstemp needs a writable buffer ending in "XXXXXX", hence the char
  // copy.
  std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return fail(std::strerror(errno));
  auto give_up = [&](int err) -> Status {
    ::close(fd);
    ::unlink(name.data());
    return fail(std::strerror(err));
  };
  if (Status written = write_all(fd, bytes); !written) {
    ::close(fd);
    ::unlink(name.data());
    return written;
  }
  // The mode is set before the rename, so the file never appears under the target's name with
  // mkstemp's owner-only bits.
  if (::fchmod(fd, mode) != 0) return give_up(errno);
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.data());
    return fail(std::strerror(err));
  }
  // Until this rename the target keeps its old content; every earlier failure removes only the
  // temporary file.
  if (::rename(name.data(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(name.data());
    return fail(std::strerror(err));
  }
  // The new name itself is flushed too: a backup must be on disk before the file it keeps is
  // overwritten in place.
  if (int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

Status overwrite_at(const fs::path& target, std::string_view bytes) {
  int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  Status written = write_all(fd, bytes);
  // Truncating after the write cuts off the old tail when the new content is shorter; a close
  // error is reported only when nothing failed before it.
  if (written && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) written = fail(std::strerror(errno));
  if (written && ::fsync(fd) != 0) written = fail(std::strerror(errno));
  if (::close(fd) != 0 && written) written = fail(std::strerror(errno));
  return written;
}

mode_t mode_or(const fs::path& path, mode_t fallback) {
  struct stat st{};
  // Permission, set-id and sticky bits are kept, so a st_mode of 0100640 gives 0640; stat follows
  // links, and any failure gives the fallback.
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  return fallback;
}

Status make_parent(const fs::path& path) {
  const fs::path dir = write_target(path).parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Failed to create dir " + path_text(dir) + ": " + ec.message());
  return {};
}

}  // namespace

Status replace_config_file(const fs::path& path, std::string_view bytes, unsigned new_mode) {
  const fs::path target = write_target(path);
  // A file with more than one name (a hard link kept by a dotfiles manager) is written in place:
  // a rename would give this name new content and leave the other names with the old one. The
  // callers have written and flushed the backup before this point.
  struct stat st{};
  // Only a regular file is tested; writing in place keeps the same inode, so its mode and owner
  // stay as they were.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) return overwrite_at(target, bytes);
  return replace_at(target, bytes, mode_or(target, static_cast<mode_t>(new_mode)));
}

Result<std::optional<std::string>> read_config_text(const fs::path& path) {
  std::error_code ec;
  // Only a missing file counts as absent; any other failure to check is an error.
  if (!fs::exists(path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail("Failed to read " + path_text(path) + ": " + ec.message());
    return std::optional<std::string>();
  }
  auto bytes = read_file(path);
  if (!bytes) return fail("Failed to read " + path_text(path) + ": " + bytes.error());
  if (fs::is_directory(path, ec)) return fail("Failed to read " + path_text(path) + ": Is a directory");
  return std::optional<std::string>(std::move(*bytes));
}

Result<ConfigDocument> read_config_json(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return fail(text.error());
  ConfigDocument doc;
  doc.bytes = std::move(*text);
  // Absent or blank text leaves value as an empty object, while bytes still hold the blank text so
  // a backup can keep it.
  if (!doc.bytes || is_blank(*doc.bytes)) return doc;
  try {
    doc.value = parse_outside_json(*doc.bytes);
  } catch (const std::exception& e) {
    return fail("Invalid JSON in " + path_text(path) + ": " + e.what());
  }
  return doc;
}

fs::path backup_path_for(const fs::path& path) {
  std::string name = path.filename().string();
  // An empty or non-UTF-8 name becomes "config"; settings.json gives settings.json.bak-kalvory,
  // beside the path as given rather than its link target.
  if (name.empty() || to_valid_utf8(name) != name) name = "config";
  return path.parent_path() / (name + ".bak-kalvory");
}

Result<std::string> backup_config_bytes(const fs::path& path, const std::string& old_bytes) {
  const fs::path backup = backup_path_for(path);
  // The backup replaces whatever has its name, a link included, rather than writing through it.
  Status written = replace_at(backup, old_bytes, mode_or(path, 0600));
  if (!written) return fail("Failed to create backup " + path_text(backup) + ": " + written.error());
  return path_text(backup);
}

Status write_config_json(const fs::path& path, const nlohmann::json& value) {
  if (auto made = make_parent(path); !made) return made;
  std::string text;
  try {
    text = json_record::dump_pretty(value) + "\n";
  } catch (const std::exception& e) {
    return fail("Failed to serialize " + path_text(path) + ": " + e.what());
  }
  if (auto written = replace_config_file(path, text); !written)
    return fail("Failed to write " + path_text(path) + ": " + written.error());
  return {};
}

Status write_config_text(const fs::path& path, const std::string& text) {
  if (auto made = make_parent(path); !made) return made;
  if (auto written = replace_config_file(path, text); !written)
    return fail("Failed to write " + path_text(path) + ": " + written.error());
  return {};
}

}  // namespace kh

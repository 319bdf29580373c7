#include "core/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/text.h"

namespace kh {

namespace {

// The home folder the password database gives this user; none without an entry.
std::optional<fs::path> password_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int err = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') return std::nullopt;
    return fs::path(entry.pw_dir);
  }
}

}  // namespace

// Never a shared folder such as the temporary one: another account could make the data folder
// there first and hand the hub its settings. Without any home the path is empty, and the start
// check refuses to run.
fs::path home_dir() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  return password_home().value_or(fs::path());
}

Status prepare_data_dir() {
  const bool from_environment = std::getenv("HOME") != nullptr || std::getenv("USERPROFILE") != nullptr;
  if (!from_environment) {
    auto home = password_home();
    if (!home)
      return fail("no home folder: HOME is not set and the password database has no entry for uid " +
                  std::to_string(::geteuid()));
    struct stat info{};
    if (::stat(home->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return fail("no home folder: HOME is not set and the home folder of the password database, " + path_text(*home) +
                  ", does not exist");
  }
  const fs::path data = app_data_dir();
  if (auto made = create_dir_all(data); !made) return fail("cannot create the data folder " + path_text(data) + ": " + made.error());
  struct stat info{};
  if (::stat(data.c_str(), &info) != 0) return fail("cannot read the data folder " + path_text(data) + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return fail("the data folder " + path_text(data) + " is not a folder");
  if (info.st_uid != ::geteuid())
    return fail("the data folder " + path_text(data) + " belongs to another user (uid " + std::to_string(info.st_uid) +
                "); move it away or fix its owner");
  // Group write counts only for a group other than the user's own (a private group is the user).
  if ((info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getegid()))
    return fail("the data folder " + path_text(data) + " can be written by other users; move it away or make it private (chmod 700)");
  make_data_dir_private();
  return {};
}

fs::path app_data_dir() { return home_dir() / ".kalvory"; }

fs::path recordings_dir() { return app_data_dir() / "recordings"; }
fs::path minutes_dir() { return app_data_dir() / "minutes"; }

fs::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return fs::path(tmp);
  return fs::path("/tmp");
}

namespace {

// True when `path` is `folder` or lies inside it (compared by components, without touching disk).
bool within(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal(), f = folder.lexically_normal();
  auto [fi, pi] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return fi == f.end() || (std::next(fi) == f.end() && fi->empty());  // "a/b/" ends in an empty part
}

std::string temporary_prefix(const fs::path& path) { return "." + path.filename().string() + ".tmp-"; }

// Makes a rename inside `dir` durable: without this a power loss can bring the old name back.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

bool in_data_dir(const fs::path& path) {
  const fs::path data = app_data_dir();
  return !data.empty() && within(path, data);
}

namespace {

// `info` describes an existing folder: made 0700 when it is this user's and open to others.
void make_folder_private(const fs::path& dir, const struct stat& info) {
  if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) (void)::chmod(dir.c_str(), 0700);
}

// A folder inside the data folder, made 0700 (the umask only takes bits away) or made private
// when it exists. A link there is left as it is.
Status make_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return fail(std::strerror(errno));
  struct stat info{};
  if (::lstat(dir.c_str(), &info) != 0) return fail(std::strerror(errno));
  if (S_ISLNK(info.st_mode)) return {};
  if (!S_ISDIR(info.st_mode)) return fail(std::strerror(ENOTDIR));
  make_folder_private(dir, info);
  return {};
}

}  // namespace

Status create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  const fs::path data = app_data_dir();
  if (!in_data_dir(dir)) {
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    return {};
  }
  // The data folder holds keys, tokens and recordings: only its owner may look inside, whichever
  // writer makes a folder there first and whatever the umask.
  if (data.has_parent_path()) fs::create_directories(data.parent_path(), ec);
  if (ec) return fail(ec.message());
  // The data folder itself is only made here. One that exists is judged at start: one that others
  // could write to is refused there, never quietly closed (they may have put settings in it).
  if (::mkdir(data.c_str(), 0700) != 0) {
    if (errno != EEXIST) return fail(std::strerror(errno));
    struct stat info{};
    if (::stat(data.c_str(), &info) != 0) return fail(std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return fail(std::strerror(ENOTDIR));
  }
  fs::path at = data;
  for (const auto& part : dir.lexically_normal().lexically_relative(data.lexically_normal())) {
    if (part.empty() || part == ".") continue;
    at /= part;
    if (auto made = make_private_folder(at); !made) return made;
  }
  return {};
}

void make_data_dir_private() {
  const fs::path data = app_data_dir();
  struct stat info{};
  if (!data.empty() && ::stat(data.c_str(), &info) == 0) make_folder_private(data, info);
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, bool private_file) {
  fs::path dir = path.parent_path();
  // A unique, unpredictable name made exclusively: a stale file or someone else's link under a
  // guessable name can neither block the write nor redirect it.
  std::string tmp_text = ((dir.empty() ? fs::path(temporary_prefix(path)) : dir / temporary_prefix(path)).string()) +
                         "XXXXXX";
  int fd = ::mkostemp(tmp_text.data(), O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  const fs::path tmp = tmp_text;

  if (in_data_dir(path)) private_file = true;
  mode_t mode = private_file ? 0600 : 0644;
  struct stat existing{};
  if (!private_file && ::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 0777;

  auto fail_and_remove = [&](int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::strerror(err));
  };
  if (::fchmod(fd, mode) != 0) return fail_and_remove(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_and_remove(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail_and_remove(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(std::strerror(err));
  }
  sync_folder(dir);
  return {};
}

Result<int> open_file_for_writing(const fs::path& path) {
  if (!in_data_dir(path)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(std::strerror(errno));
    return fd;
  }
  // Emptied only once checked. A file an older run made with the default mode is made private as
  // it is rewritten; one that is not the user's own is left as it was and takes none of the
  // user's data.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat info{};
  int err = 0;
  if (::fstat(fd, &info) != 0)
    err = errno;
  else if (info.st_uid != ::geteuid())
    err = EPERM;
  else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
    err = errno;
  else if (S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0)
    err = errno;
  if (err == 0) return fd;
  ::close(fd);
  return fail(std::strerror(err));
}

Status write_whole_file(const fs::path& path, std::string_view bytes) {
  auto fd = open_file_for_writing(path);
  if (!fd) return Error{fd.error()};
  while (!bytes.empty()) {
    const ssize_t n = ::write(*fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(*fd);
      return fail(std::strerror(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(*fd) != 0) return fail(std::strerror(errno));
  return {};
}

void remove_stale_temporaries(const fs::path& path) {
  const std::string prefix = temporary_prefix(path);
  std::error_code ec;
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
      fs::remove(entry.path(), ec);
    }
  }
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  // The buffer is sized once for a regular file and grows as it comes for streams of unknown
  // length (pipes, /proc) or a file that grows while being read. It is filled by appending pieces,
  // never zero-filled first: for a large file that would touch every page twice.
  std::string bytes;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    const auto size = fs::file_size(path, ec);
    if (!ec) bytes.reserve(static_cast<std::size_t>(size));
  }
  char piece[65536];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) bytes.append(piece, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return fail("read error");
  return bytes;
}

std::optional<fs::path> current_exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace kh

#include "core/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kh {

fs::path home_dir() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  return temp_dir();
}

fs::path app_data_dir() { return home_dir() / ".kalvory"; }

fs::path recordings_dir() { return app_data_dir() / "recordings"; }
fs::path minutes_dir() { return app_data_dir() / "minutes"; }

fs::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return fs::path(tmp);
  return fs::path("/tmp");
}

Status create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // The data folder holds keys and tokens: only its owner may look inside.
  if (created && dir.filename() == ".kalvory") ::chmod(dir.c_str(), 0700);
  return {};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, bool private_file) {
  static std::atomic<unsigned> counter{0};
  fs::path dir = path.parent_path();
  std::string tmp_name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter.fetch_add(1));
  fs::path tmp = dir.empty() ? fs::path(tmp_name) : dir / tmp_name;

  mode_t mode = private_file ? 0600 : 0644;
  struct stat existing{};
  if (!private_file && ::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 0777;

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(std::strerror(errno));
  auto fail_and_remove = [&](int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::strerror(err));
  };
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
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  // A regular file is read in one piece into a buffer of its size; streams of unknown length
  // (pipes, /proc) are copied as they come.
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    const auto size = fs::file_size(path, ec);
    if (!ec) {
      std::string bytes(static_cast<std::size_t>(size), '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(size));
      bytes.resize(static_cast<std::size_t>(in.gcount()));
      if (in.bad()) return fail("read error");
      if (in.peek() == std::ifstream::traits_type::eof()) return bytes;
      std::ostringstream rest;  // the file grew while being read
      rest << in.rdbuf();
      return bytes + rest.str();
    }
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return fail("read error");
  return out.str();
}

std::optional<fs::path> current_exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace kh

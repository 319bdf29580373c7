/*
 * Writes a byte string to a new, exclusively created file in the system temporary folder and
 * returns its path. If a write or the close fails, the file is unlinked, so a failed call leaves
 * no file behind.
 */
#include "lan_realtime/lan_temp_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kh {

Result<std::filesystem::path> write_exclusive_temp_file(std::string_view prefix, std::string_view suffix,
                                                        std::string_view bytes) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch gives 0, never a negative number in the name.
  const long long nanos = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::string pattern = (folder / (std::string(prefix) + std::to_string(nanos) + "_XXXXXX")).string();
  pattern += suffix;
  // The count tells mkstemps how many trailing characters are suffix, so only the six X's in front
  // of it are replaced.
  int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return fail(std::strerror(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes also counts as a failure, which keeps the loop from spinning.
    if (n <= 0) {
      std::string error = std::strerror(errno);
      ::close(fd);
      ::unlink(pattern.c_str());
      return fail(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    std::string error = std::strerror(errno);
    ::unlink(pattern.c_str());
    return fail(error);
  }
  return std::filesystem::path(pattern);
}

}  // namespace kh

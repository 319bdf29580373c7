#include "speech/temp_files.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace kh {

namespace {

Result<std::filesystem::path> private_folder() {
  static std::mutex mutex;
  static std::filesystem::path folder;
  std::lock_guard lock(mutex);
  std::error_code ec;
  if (!folder.empty() && std::filesystem::is_directory(folder, ec)) return folder;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "kalvory-XXXXXX").string();
  if (ec) pattern = "/tmp/kalvory-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return fail(fmt::format("mkdtemp failed: {}", std::strerror(errno)));
  folder = pattern;
  return folder;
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

}  // namespace kh

/*
 * Hands out unique temporary paths inside a per-process folder held in g_folder; process_folder
 * makes that folder from the pattern on first use, and the two removers differ only in the flag
 * they pass.
 */
#include "speech/temp_files.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "platform/process_folder.h"

namespace kh {

namespace {

platform::ProcessFolder g_folder;

std::filesystem::path folder_pattern() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // If the system temp directory cannot be found, the pattern falls back to /tmp.
  return (ec ? std::filesystem::path("/tmp") : base) / "kalvory-XXXXXX";
}

}  // namespace

Result<std::filesystem::path> temp_file_path(const std::string& prefix, const std::string& extension) {
  static std::atomic<std::uint64_t> counter{0};
  auto folder = platform::process_folder(g_folder, folder_pattern());
  if (!folder) return Error{folder.error()};
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Nanoseconds alone can repeat between two quick calls; the atomic counter keeps names distinct,
  // e.g. clip_N_0.wav then clip_N_1.wav.
  return *folder / fmt::format("{}_{}_{}.{}", prefix, nanos, counter.fetch_add(1), extension);
}

void remove_temp_folder() { platform::remove_process_folder(g_folder, false); }

void end_temp_files() { platform::remove_process_folder(g_folder, true); }

}  // namespace kh

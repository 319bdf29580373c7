#pragma once
// The program's own icon, one drawing for the window and the tray: a small desk clock with its
// lit screen.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace kh::platform {

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel, no padding
  bool operator==(const IconImage&) const = default;
};

// The 44 x 44 clock face.
IconImage clock_face_icon();

// The icon as a PNG file, for AppIndicator, which takes icons by file: written crash-safely into a
// private run-time folder (see private_runtime_dir) and never through a link planted there.
// Answers the folder.
Result<std::filesystem::path> store_tray_icon();

// The name of the icon file in that folder, without ".png" (AppIndicator's icon name).
inline constexpr const char* kTrayIconName = "kalvory-tray";

}  // namespace kh::platform

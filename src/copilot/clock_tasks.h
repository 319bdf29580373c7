#pragma once
// The clock's task details and pictures: the task id and clock text shared with the task list,
// the worker that answers one waiting request, and the picture loader.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/glint_state.h"
#include "conversation/clock_intercom.h"

namespace kh {

struct AppState;

inline constexpr std::size_t kTaskImageChunkBytes = 1120;
inline constexpr int kTaskImageSide = 144;

// The first 8 bytes of SHA-256 over the session id and the big-endian content sequence, as 16
// lower-case hex digits.
std::string clock_task_id(const GlintSession& row);
// Control characters (but the line feed) become spaces; trimmed and cut to `limit` UTF-8 bytes.
std::string clock_safe_text(std::string_view text, std::size_t limit);

// RGB565 pixels, high byte first, row by row.
struct TaskImage {
  std::string pixels;
  int width = 0;
  int height = 0;
};
// Nothing when the picture lies outside the workspace, is no regular PNG or JPEG file within the
// size and decoding limits, or cannot be read.
std::optional<TaskImage> load_task_image_rgb565(const std::filesystem::path& workspace,
                                                const std::filesystem::path& picture);

// The tick's condition for a worker: the parley-clock edition from firmware 1.0.10 on, with the
// clock reporting a waiting task request.
bool clock_task_request_due(const GlintState& snapshot);

// Answers one request of the clock; clears `task_request_busy` on every way out.
void serve_clock_task_request(std::shared_ptr<AppState> state, std::vector<GlintSession> rows,
                              ClockIntercomLink link);
// Starts a worker on the worker pool unless one runs; false when one was running.
bool start_clock_task_worker(AppState& state, std::vector<GlintSession> rows, ClockIntercomLink link);

}  // namespace kh

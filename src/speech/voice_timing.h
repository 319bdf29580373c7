#pragma once
// The timing scope of one spoken clip: while a scope is active on a thread, the stages traced on
// it are written to standard error as
// "[Kalvory VoiceTiming] seq={} part={} event_ms={} stage={} {}". Work handed to another thread
// takes a copy of the context along and opens its own scope there.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kh {

struct VoiceTimingContext {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::uint64_t seq = 0;
  std::uint8_t part = 0;
};

class VoiceTimingScope {
 public:
  explicit VoiceTimingScope(std::optional<VoiceTimingContext> context);
  ~VoiceTimingScope();
  VoiceTimingScope(const VoiceTimingScope&) = delete;
  VoiceTimingScope& operator=(const VoiceTimingScope&) = delete;

 private:
  std::optional<VoiceTimingContext> previous_;
};

std::optional<VoiceTimingContext> current_voice_timing();

// The line for a context (what log_voice_timing writes, without the line break).
std::string voice_timing_line(const VoiceTimingContext& context, const std::string& stage, const std::string& detail);
void log_voice_timing(const VoiceTimingContext& context, const std::string& stage, const std::string& detail);
// Nothing without a current context.
void trace_voice_stage(const std::string& stage, const std::string& detail);

}  // namespace kh

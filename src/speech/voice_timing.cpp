/*
 * Keeps each thread's current timing context in a thread_local optional; VoiceTimingScope saves
 * the previous value and restores it in its destructor, so scopes nest and must end in reverse
 * order, and trace calls read whatever context is current.
 */
#include "speech/voice_timing.h"

#include <fmt/format.h>

#include <cstdio>

namespace kh {

namespace {
thread_local std::optional<VoiceTimingContext> current_context;
}

// An empty context also hides an outer one until this scope ends, silencing tracing.
VoiceTimingScope::VoiceTimingScope(std::optional<VoiceTimingContext> context) : previous_(current_context) {
  current_context = context;
}

VoiceTimingScope::~VoiceTimingScope() { current_context = previous_; }

std::optional<VoiceTimingContext> current_voice_timing() { return current_context; }

std::string voice_timing_line(const VoiceTimingContext& c, const std::string& stage, const std::string& detail) {
  // event_ms counts from the context's start, so copies on other threads share one timeline.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c.start).count();
  return fmt::format("[Kalvory VoiceTiming] seq={} part={} event_ms={} stage={} {}", c.seq, c.part, ms, stage, detail);
}

void log_voice_timing(const VoiceTimingContext& context, const std::string& stage, const std::string& detail) {
  const std::string line = voice_timing_line(context, stage, detail) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void trace_voice_stage(const std::string& stage, const std::string& detail) {
  if (current_context) log_voice_timing(*current_context, stage, detail);
}

}  // namespace kh

#pragma once
// Carrying a finished IMA-ADPCM clip to the clock and having it played: over USB the clip is
// staged (tts_begin, 600-byte tts_chunk slices, tts_play, each reply checked), over the LAN it is
// posted to "/api/v1/agent/tts-adpcm". Clips longer than the clock's buffer go as equal parts,
// each with the decoder state reached at its first byte, played back to back. These functions
// block; the USB conversation runs on a thread of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_result.h"
#include "core/result.h"
#include "state/link_state.h"
#include "speech/voice_timing.h"

namespace kh {

using SteadyInstant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kClockClipMaxBytes = 262144;
inline constexpr std::size_t kClockClipMaxCodeBytes = kClockClipMaxBytes - 4;
inline constexpr std::size_t kUsbTtsSliceBytes = 600;
inline constexpr const char* kTtsAdpcmPath = "/api/v1/agent/tts-adpcm";

// What a submitted clip belongs to: nothing, a partner dialogue clip, or a local-talk recording.
struct ClipTag {
  enum class Kind { none, partner_clip, local_talk };
  Kind kind = Kind::none;
  std::uint64_t seq = 0;

  static ClipTag none() { return {}; }
  static ClipTag partner_clip(std::uint64_t seq) { return {Kind::partner_clip, seq}; }
  static ClipTag local_talk(std::uint64_t seq) { return {Kind::local_talk, seq}; }
};

// Cuts a clip of more than 262144 bytes into equal parts that each decode on their own to the
// samples of the whole clip at that place. A shorter clip comes back as its one part. Error:
// "Expected raw IMA-ADPCM with a nonempty payload" for a long "KLVY" recording.
Result<std::vector<std::string>> split_adpcm_clip(std::string_view clip);

// How long the clock plays a clip: two samples per code byte at 16 kHz.
std::chrono::microseconds adpcm_play_time(std::size_t clip_bytes);

// Any clip length, tag none; parts after the first wait for the one before to finish playing.
Result<CommandResult> push_adpcm_to_clock(SteadyInstant start, const DeviceLinkState& link,
                                          const std::string& clock_url, const std::string& transport_mode,
                                          const std::string& preferred_usb_port, std::string_view clip);

// One clip that fits the clock's buffer, by the transport mode; a clip the clock refused over USB
// is never posted over the LAN.
Result<CommandResult> submit_adpcm_clip(const ClipTag& tag, SteadyInstant not_before, const DeviceLinkState& link,
                                        const std::string& clock_url, const std::string& transport_mode,
                                        const std::string& preferred_usb_port, std::string_view clip);

// The USB conversation of one clip: staged at once, played at `not_before`.
Result<CommandResult> usb_push_adpcm(const ClipTag& tag, const DeviceLinkState& link,
                                     const std::string& preferred_usb_port, std::string_view clip,
                                     SteadyInstant not_before, SteadyInstant submit_start,
                                     std::optional<VoiceTimingContext> timing);

}  // namespace kh

#pragma once
// The audio of a local-talk turn: the clock's recording pulled in checked 960-byte chunks, and the
// spoken reply pushed into the clock's clip buffer tagged with the recording's sequence number,
// over USB or over the encrypted LAN channel. Nothing here retries or falls back from one link to
// the other; the turn decides. These functions block.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "link/clock_lan_key.h"
#include "state/link_state.h"

namespace kh {

inline constexpr std::size_t kLocalTalkRecordingMaxBytes = 384000;
inline constexpr std::size_t kLocalTalkPullBytes = 960;
inline constexpr std::size_t kLocalTalkLanSliceBytes = 1200;

// How the reply reaches the clock: its USB port name, or its paired LAN target.
struct LocalTalkUsb {
  std::string port;
};
using LocalTalkLink = std::variant<LocalTalkUsb, ClockLanTarget>;

// Checks one "local_talk_pull" reply against the recording so far and appends its bytes.
// `expected_total` is unknown until the first good chunk, then fixed. Gives whether this was the
// last chunk.
Result<bool> parse_local_talk_chunk(const nlohmann::json& reply, std::uint64_t expected_seq,
                                    std::optional<std::uint64_t>& expected_total, std::string& recording);

// The whole recording in one USB conversation, within `limit` (30 s for the turn).
Result<std::string> usb_pull_local_talk_recording(const DeviceLinkState& link, const std::string& port,
                                                  std::uint64_t seq,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(30));

// The reply clip (IMA-ADPCM, 5 to 262144 bytes) into the clock's buffer, then played.
Status push_local_talk_reply(const DeviceLinkState& link, const LocalTalkLink& target, std::uint64_t seq,
                             std::string_view clip);

}  // namespace kh

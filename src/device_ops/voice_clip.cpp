// The pull of the clip the clock last recorded, and the clear that follows it.
#include <fmt/core.h>

#include <chrono>
#include <optional>

#include "state/app_state.h"
#include "state/runtime.h"
#include "device_ops/clock_audio_ops.h"
#include "device_ops/usb_transfer.h"
#include "link/base64.h"
#include "link/clock_http.h"
#include "link/hil_protocol.h"
#include "link/transport.h"
#include "link/usb_serial.h"

namespace kh {

namespace {

using nlohmann::json;

constexpr std::uint64_t kPullStepMs = 1200;
constexpr std::uint64_t kPullSliceBytes = 480;
constexpr std::uint64_t kClipGetMs = 3500;
constexpr std::size_t kWavHeaderBytes = 44;
constexpr std::uint64_t kClearMs = 900;
// A clock that keeps answering without bytes, or a pull that drags on, gives up rather than
// returning part of a clip.
constexpr int kEmptyRepliesAllowed = 3;
constexpr std::chrono::seconds kPullLimit{60};

// The size a reply announces; nothing when "total_bytes" is missing or no non-negative integer.
std::optional<std::uint64_t> declared_total(const json& reply) {
  auto total = reply.find("total_bytes");
  if (total == reply.end() || !total->is_number_integer()) return std::nullopt;
  if (total->is_number_unsigned()) return total->get<std::uint64_t>();
  const auto value = total->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

bool reply_says_eof(const json& reply) {
  auto eof = reply.find("eof");
  return eof == reply.end() || !eof->is_boolean() || eof->get<bool>();
}

std::string reply_bytes(const json& reply) {
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_string()) return {};
  auto bytes = base64_decode(data->get<std::string>());
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

Result<std::string> usb_pull_voice_clip(const DeviceLinkState& link, const std::string& preferred_port) {
  return run_usb_conversation(link.usb, [&]() -> Result<std::string> {
    if (auto port = ensure_serial_port(link.usb, preferred_port); !port) return fail(port.error());
    const auto give_up_at = std::chrono::steady_clock::now() + kPullLimit;
    std::string clip;
    // The first reply's size is the clip's: a later reply that refuses, drops or changes it
    // belongs to another clip or a clock that lost its place.
    std::optional<std::uint64_t> total;
    auto incomplete = [&] { return fail(fmt::format("incomplete_usb_voice_clip ({}/{})", clip.size(), *total)); };
    int empty_replies = 0;
    while (true) {
      const json command = {{"action", "voice_pull"}, {"offset", clip.size()}, {"max_bytes", kPullSliceBytes}};
      auto sent = usb_mcp_exchange(link.usb, preferred_port, command, kPullStepMs, false);
      if (!sent) return fail(sent.error());
      const json& reply = sent->reply;
      if (!total) {
        if (!reply.is_object() || reply_refused(reply)) break;
        total = declared_total(reply).value_or(0);
        if (*total > kVoiceClipMaxBytes)
          return fail(fmt::format("usb_voice_clip_too_large: {} B (max {} B)", *total, kVoiceClipMaxBytes));
      } else if (!reply.is_object() || reply_refused(reply) || declared_total(reply) != total) {
        return incomplete();
      }
      const std::string bytes = reply_bytes(reply);
      clip += bytes;
      empty_replies = bytes.empty() ? empty_replies + 1 : 0;
      if (*total == 0) break;
      if (clip.size() > *total) return incomplete();
      if (clip.size() == *total || reply_says_eof(reply)) break;
      if (empty_replies >= kEmptyRepliesAllowed || std::chrono::steady_clock::now() >= give_up_at)
        return incomplete();
    }
    if (total && *total > 0 && clip.size() < *total) return incomplete();
    if (clip.size() <= 3) return fail("empty_usb_voice_clip");
    return clip;
  });
}

// GCC 12 follows the inlined std::string move into its short-string branch, which a long string
// never takes, and reports copies past the small buffer: false alarms.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
Result<VoiceClip> fetch_voice_clip(AppState& state, const DesktopSettings& settings) {
  const TransportMode mode = parse_transport_mode(settings.transport_mode);
  if (prefers_usb(state.link, mode, settings.preferred_usb_port)) {
    Result<std::string> usb = fail("");
    try {
      // The serial conversation runs on the blocking pool, as every USB leg does; the tick that
      // asks for the clip waits on its own thread.
      auto pull = [&] { return usb_pull_voice_clip(state.link, settings.preferred_usb_port); };
      auto runtime = state.runtime.lock();
      usb = runtime ? run_blocking(*runtime, pull) : pull();
    } catch (const std::exception& e) {
      usb = fail(std::string("usb_voice_join_err: ") + e.what());
    }
    if (usb) return VoiceClip{"usb", std::move(*usb)};
    if (mode == TransportMode::usb) return fail(usb.error());
  }
  for (const auto& base : candidate_clock_base_urls(state.link, settings.clock_url, settings.transport_mode)) {
    for (const char* path : {"/api/v1/agent/voice/clip.wav", "/api/v1/voice/clip.wav"}) {
      auto bytes = clock_http_get_bytes(state.link, base, path, kClipGetMs, kVoiceClipMaxBytes);
      if (bytes && bytes->size() >= kWavHeaderBytes) return VoiceClip{"http", std::move(*bytes)};
    }
  }
  return fail("HTTP /api/v1/agent/voice/clip.wav and /api/v1/voice/clip.wav failed");
}
#pragma GCC diagnostic pop

Result<CommandResult> clear_clock_voice(AppState& state, const DesktopSettings& settings) {
  const json command = {{"action", "voice_clear"}};
  const std::string detail = "已确认并清除设备语音状态";
  return usb_then_lan(
      state.link, settings,
      [&] { return usb_mcp_leg(state.link, settings.preferred_usb_port, command, detail, kClearMs); },
      [&]() -> Result<CommandResult> {
        const TransportMode mode = parse_transport_mode(settings.transport_mode);
        auto posted = post_to_clock_candidates(state.link, settings.clock_url, mode, "/api/v1/agent/voice/clear",
                                               json::object(), kClearMs);
        // A clock that does not know the path takes the command on its generic endpoint.
        if (!posted && posted.error().status)
          posted = post_to_clock_candidates(state.link, settings.clock_url, mode, kAgentMcpPath, command,
                                            kHttpMcpTimeoutMs);
        if (!posted) return fail(posted.message());
        return CommandResult{true, "http", detail, std::move(*posted)};
      });
}

}  // namespace kh

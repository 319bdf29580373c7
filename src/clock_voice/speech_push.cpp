/*
 * Carries a finished IMA-ADPCM clip to the clock and has it played, either through a USB
 * conversation or through one HTTP post. push_adpcm_to_clock cuts a long clip with
 * split_adpcm_clip and hands each part to submit_adpcm_clip, giving each part a not_before instant
 * that waits out the play time of the part before it plus a short gap. submit_adpcm_clip runs
 * usb_push_steps on a thread of its own when USB is preferred. It falls back to lan_push only when
 * USB failed in transport, the clock did not refuse the clip, the play command never went out and
 * the mode is not USB-only. The USB steps hold the serial port from tts_begin through the status
 * check to tts_play, so the clip is staged first and played only when its slot arrives.
 */
#include "clock_voice/speech_push.h"

#include <fmt/core.h>

#include <future>
#include <thread>

#include "state/glint_state.h"
#include "audio/toolkit.h"
#include "core/text.h"
#include "device_ops/status_fold.h"
#include "link/base64.h"
#include "link/clock_http.h"
#include "link/hil_protocol.h"
#include "link/transport.h"
#include "link/usb_serial.h"

namespace kh {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Reply timeouts in milliseconds for each USB exchange: tts_begin, every tts_chunk, tts_play, and
// the status read before playing. kLanPostMs bounds the HTTP post, and kPartGap is the pause added
// between consecutive parts of a split clip.
constexpr std::uint64_t kBeginMs = 1200;
constexpr std::uint64_t kChunkMs = 1200;
constexpr std::uint64_t kPlayMs = 1500;
constexpr std::uint64_t kStatusMs = 350;
constexpr std::uint64_t kLanPostMs = 4000;
constexpr auto kPartGap = std::chrono::milliseconds(450);

// Whole milliseconds from `from` to `to`, truncated, used only to build timing trace text.
long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Without a timing context captured by the caller, stages go unlogged.
void trace_with(const std::optional<VoiceTimingContext>& timing, const std::string& stage, const std::string& detail) {
  if (timing) log_voice_timing(*timing, stage, detail);
}

// The member counts only when it is an unsigned JSON number, so a negative, floating or string
// value reads as absent and fails the equality checks in usb_push_steps.
std::optional<std::uint64_t> unsigned_member(const json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A missing or non-boolean member reads false, so a reply of "ok": 1 is no acknowledgment.
bool true_member(const json& reply, const char* key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

bool acknowledged(const json& reply) { return reply.is_object() && true_member(reply, "ok"); }

// The clock refused the clip itself: the LAN would not fare better.
bool clock_refused_clip(const std::string& error) {
  // Matched as a prefix. The begin, chunk and play rejections built in usb_push_steps all start
  // with "usb_hil_error:tts ", while errors whose text starts otherwise still allow the LAN
  // fallback.
  return error.rfind("usb_hil_error:tts ", 0) == 0 || error.rfind("usb_hil_error:tts_chunk ", 0) == 0;
}

// Why a staged clip must not play now, from the clock's status read on the held port: the user
// started speaking, or the clock was silenced, while the clip waited for its turn. A status that
// cannot be read says nothing either way (older firmware has no "status").
std::optional<std::string> play_withheld(OpenSerialPort& port) {
  auto status = b64_mcp_exchange(port, {{"action", "status"}}, kStatusMs, false);
  if (!status || !status->is_object()) return std::nullopt;
  // tts_enabled starts true, so the default GlintState value itself never withholds the clip; only
  // applying the reply can turn it off.
  GlintState clock;
  clock.tts_enabled = true;
  apply_state_record(clock, *status);
  // The voice state is trimmed and ASCII-lowercased first, so " Recording " also withholds the
  // clip.
  if (ascii_lower(trim(clock.voice_state)) == "recording") return "usb_tts_withheld: the clock is recording";
  if (clock.muted || clock.dark_quiet_mode || !clock.tts_enabled)
    return "usb_tts_withheld: the clock no longer takes speech";
  return std::nullopt;
}

// What the USB conversation came to, and whether the clock may already be playing the clip (the
// play command went out), in which case posting it over the LAN would play it twice.
struct UsbPushOutcome {
  Result<CommandResult> result;
  // Set once a LAN retry would be wrong: the clip was withheld, or the play command is about to be
  // sent.
  bool final = false;
};

void add_seq(json& command, const ClipTag& tag) {
  // Only local-talk clips carry "seq" in every USB command. Partner clips send their sequence only
  // with tts_play, as partner_clip_seq.
  if (tag.kind == ClipTag::Kind::local_talk) command["seq"] = tag.seq;
}

// A past or present instant returns at once, so not_before equal to the start time costs nothing.
void sleep_until_instant(Clock::time_point instant) {
  if (instant > Clock::now()) std::this_thread::sleep_until(instant);
}

// Waits for not_before, then posts the whole clip in one request. Partner clips add their sequence
// as a header, while a local-talk sequence is not sent over the LAN. An error carrying an HTTP
// status keeps its message; one without becomes a generic failure naming the path.
Result<CommandResult> lan_push(const ClipTag& tag, SteadyInstant not_before, const DeviceLinkState& link,
                               const std::string& clock_url, const std::string& transport_mode,
                               std::string_view clip, Clock::time_point submit_start) {
  sleep_until_instant(not_before);
  trace_voice_stage("lan_submit", fmt::format("before_submit_ms={}", ms_between(submit_start, Clock::now())));
  HttpHeaders headers = {{"X-Audio-Codec", "ima-adpcm"}};
  if (tag.kind == ClipTag::Kind::partner_clip) headers.emplace_back("X-Partner-Clip-Seq", std::to_string(tag.seq));
  const auto posted_at = Clock::now();
  auto posted = clock_http_post_bytes(link, clock_url, transport_mode, kTtsAdpcmPath, clip, headers, kLanPostMs);
  if (!posted) {
    if (posted.error().status) return fail(posted.message());
    return fail(fmt::format("HTTP {} failed", kTtsAdpcmPath));
  }
  trace_voice_stage("lan_play_ack", fmt::format("ack_ms={}", ms_between(posted_at, Clock::now())));
  return CommandResult{true, "http", fmt::format("已推送 ADPCM 语音 ({} B)", clip.size()), std::move(*posted)};
}

// Inside one USB conversation it readies the port, then keeps it for the whole exchange. Every
// reply must acknowledge and echo the expected numbers, or the step fails with a
// "usb_hil_error:tts ..." text.
UsbPushOutcome usb_push_steps(const ClipTag& tag, const DeviceLinkState& link, const std::string& preferred_usb_port,
                              std::string_view clip, SteadyInstant not_before, SteadyInstant submit_start,
                              std::optional<VoiceTimingContext> timing) {
  const auto worker_start = Clock::now();
  const std::size_t size = clip.size();
  bool final = false;
  Result<CommandResult> result = run_usb_conversation(link.usb, [&]() -> Result<CommandResult> {
    auto ready = ensure_serial_port(link.usb, preferred_usb_port);
    if (!ready) return fail(ready.error());
    const auto ready_at = Clock::now();
    trace_with(timing, "usb_ready",
               fmt::format("worker_ms={} acquire_ms={}", ms_between(submit_start, worker_start),
                           ms_between(worker_start, ready_at)));
    return with_serial_port(link.usb, [&](OpenSerialPort& port) -> Result<CommandResult> {
      // 16000 Hz matches adpcm_play_time's 125 µs per code byte, which is two samples.
      json begin = {{"action", "tts_begin"}, {"total_bytes", size}, {"sample_rate", 16000}};
      add_seq(begin, tag);
      auto begun = b64_mcp_exchange(port, begin, kBeginMs, false);
      if (!begun) return fail(begun.error());
      // A total_bytes that is missing or different fails before any chunk is sent.
      if (!acknowledged(*begun) || unsigned_member(*begun, "total_bytes") != std::optional<std::uint64_t>(size))
        return fail("usb_hil_error:tts begin rejected");
      const auto begun_at = Clock::now();

      std::size_t chunks = 0;
      // For example, a 1500-byte clip goes as slices at offsets 0, 600 and 1200, holding 600, 600
      // and 300 bytes. An empty clip sends no chunk and goes straight on to play.
      for (std::size_t offset = 0; offset < size; offset += kUsbTtsSliceBytes) {
        const std::string_view slice = clip.substr(offset, kUsbTtsSliceBytes);
        json chunk = {{"action", "tts_chunk"}, {"offset", offset}, {"data", base64_encode(slice)}};
        add_seq(chunk, tag);
        auto taken = b64_mcp_exchange(port, chunk, kChunkMs, false);
        if (!taken) return fail(taken.error());
        // Each chunk reply must echo its offset and byte count, so a dropped or short slice stops
        // the upload.
        if (!acknowledged(*taken) || unsigned_member(*taken, "offset") != std::optional<std::uint64_t>(offset) ||
            unsigned_member(*taken, "bytes") != std::optional<std::uint64_t>(slice.size()))
          return fail("usb_hil_error:tts chunk rejected");
        ++chunks;
      }
      const auto staged_at = Clock::now();
      trace_with(timing, "usb_staged",
                 fmt::format("stage_ms={} begin_ms={} chunks_ms={} chunks={}", ms_between(ready_at, staged_at),
                             ms_between(ready_at, begun_at), ms_between(begun_at, staged_at), chunks));

      const auto wait_from = Clock::now();
      // The wait comes after staging, so the clip already sits on the clock when its slot arrives.
      sleep_until_instant(not_before);
      // The transaction stayed held while the clip waited, so nothing else looked at the clock.
      if (auto withheld = play_withheld(port)) {
        // Marked final so submit_adpcm_clip does not post a withheld clip over the LAN.
        final = true;
        return fail(*withheld);
      }
      trace_with(timing, "usb_play_requested", fmt::format("segment_wait_ms={}", ms_between(wait_from, Clock::now())));

      json play = {{"action", "tts_play"}};
      if (tag.kind == ClipTag::Kind::partner_clip) play["partner_clip_seq"] = tag.seq;
      add_seq(play, tag);
      const auto play_sent = Clock::now();
      // Set before the exchange: if the play reply times out, the clock may be playing already,
      // and a LAN post would play the clip twice.
      final = true;
      auto played = b64_mcp_exchange(port, play, kPlayMs, false);
      if (!played) return fail(played.error());
      if (!acknowledged(*played) || !true_member(*played, "playing")) return fail("usb_hil_error:tts play rejected");
      trace_with(timing, "usb_play_ack", fmt::format("ack_ms={}", ms_between(play_sent, Clock::now())));
      return CommandResult{true, "usb", fmt::format("USB ADPCM 语音已提交 ({} B)", size), std::move(*played)};
    });
  });
  return {std::move(result), final};
}

}  // namespace

// The four header bytes hold no samples, and each code byte is two samples at 16 kHz, which is 125
// µs. For example, 16004 bytes give 16000 × 125 µs = 2 s. A clip under 4 bytes gives zero.
std::chrono::microseconds adpcm_play_time(std::size_t clip_bytes) {
  return std::chrono::microseconds(clip_bytes < 4 ? 0 : (clip_bytes - 4) * 125);
}

Result<std::vector<std::string>> split_adpcm_clip(std::string_view clip) {
  // A clip at or under the limit passes through unchanged, header included, whatever its format.
  if (clip.size() <= kClockClipMaxBytes) return std::vector<std::string>{std::string(clip)};
  if (clip.substr(0, 4) == "KLVY") return fail("Expected raw IMA-ADPCM with a nonempty payload");
  const std::size_t code_bytes = clip.size() - 4;
  // For example, a 600000-byte clip has 599996 code bytes. That makes count = ceil(599996 /
  // 262140) = 3 and part_size = 199999, so the parts carry 199999, 199999 and 199998 code bytes.
  const std::size_t count = (code_bytes + kClockClipMaxCodeBytes - 1) / kClockClipMaxCodeBytes;
  const std::size_t part_size = (code_bytes + count - 1) / count;
  // The source header is read as a little-endian signed predictor and a step index clamped to 88,
  // the top of the IMA step table. The fourth byte is ignored.
  ImaAdpcmState state{static_cast<std::int16_t>(static_cast<unsigned char>(clip[0]) |
                                                (static_cast<unsigned char>(clip[1]) << 8)),
                      static_cast<std::uint8_t>(std::min<int>(static_cast<unsigned char>(clip[2]), 88))};
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < code_bytes; at += part_size) {
    const auto predictor = static_cast<std::uint16_t>(state.predictor);
    std::string part;
    part.reserve(4 + part_size);
    part.push_back(static_cast<char>(predictor & 0xFF));
    part.push_back(static_cast<char>(predictor >> 8));
    part.push_back(static_cast<char>(state.index));
    // Each part gets its own four-byte header: predictor low byte, predictor high byte, step
    // index, then a zero byte.
    part.push_back('\0');
    part.append(clip.substr(4 + at, std::min(part_size, code_bytes - at)));
    // The decoder state reached at the end of this part seeds the next header, so each part
    // decodes alone to the same samples the whole clip has at that place.
    state = ima_adpcm_state_after(part);
    parts.push_back(std::move(part));
  }
  return parts;
}

Result<CommandResult> push_adpcm_to_clock(SteadyInstant start, const DeviceLinkState& link,
                                          const std::string& clock_url, const std::string& transport_mode,
                                          const std::string& preferred_usb_port, std::string_view clip) {
  auto parts = split_adpcm_clip(clip);
  if (!parts) return fail(parts.error());
  SteadyInstant not_before = start;
  std::optional<Result<CommandResult>> last;
  for (const std::string& part : *parts) {
    last.emplace(submit_adpcm_clip(ClipTag::none(), not_before, link, clock_url, transport_mode,
                                   preferred_usb_port, part));
    // Stops at the first failing part; later parts are never sent.
    if (!*last) return std::move(*last);
    // Measured from when the submit returned. For example, a part of 200003 bytes waits (200003 −
    // 4) × 125 µs ≈ 25 s, plus 450 ms.
    not_before = Clock::now() + adpcm_play_time(part.size()) + kPartGap;
  }
  // split_adpcm_clip returns at least one part on success, so `last` is set here.
  return std::move(*last);
}

Result<CommandResult> submit_adpcm_clip(const ClipTag& tag, SteadyInstant not_before, const DeviceLinkState& link,
                                        const std::string& clock_url, const std::string& transport_mode,
                                        const std::string& preferred_usb_port, std::string_view clip) {
  const TransportMode mode = parse_transport_mode(transport_mode);
  const std::optional<VoiceTimingContext> timing = current_voice_timing();
  const auto submit_start = Clock::now();
  if (prefers_usb(link, mode, preferred_usb_port)) {
    // The conversation blocks for as long as the clip waits for its slot, so it gets a thread of
    // its own; the timing context goes along as a copy.
    std::optional<UsbPushOutcome> usb;
    std::string join_error;
    try {
      // The lambda takes the arguments by reference but copies timing. job.get() blocks, so the
      // referenced arguments outlive the thread, and an exception thrown on the thread is rethrown
      // by get() and caught below.
      auto job = std::async(std::launch::async, [&, timing] {
        return usb_push_steps(tag, link, preferred_usb_port, clip, not_before, submit_start, timing);
      });
      usb.emplace(job.get());
    } catch (const std::exception& e) {
      join_error = e.what();
    } catch (...) {
      join_error = "unknown failure";
    }
    if (usb) {
      // The USB result stands on success, after the play command went out or the clip was
      // withheld, when the clock refused the clip, or in USB-only mode. error() is read only when
      // the result failed. Any other USB failure falls through to the LAN.
      if (usb->result || usb->final || clock_refused_clip(usb->result.error()) || mode == TransportMode::usb)
        return std::move(usb->result);
    } else if (mode == TransportMode::usb) {
      return fail("usb_tts_join_err: " + join_error);
    }
  }
  return lan_push(tag, not_before, link, clock_url, transport_mode, clip, submit_start);
}

Result<CommandResult> usb_push_adpcm(const ClipTag& tag, const DeviceLinkState& link,
                                     const std::string& preferred_usb_port, std::string_view clip,
                                     SteadyInstant not_before, SteadyInstant submit_start,
                                     std::optional<VoiceTimingContext> timing) {
  // Runs on the caller's thread with no LAN fallback, and the final flag is dropped.
  return usb_push_steps(tag, link, preferred_usb_port, clip, not_before, submit_start, std::move(timing)).result;
}

}  // namespace kh

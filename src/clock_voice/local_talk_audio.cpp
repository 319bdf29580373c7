/*
 * Moves the audio of a local-talk turn. The clock's recording is pulled over USB one request at a
 * time, and every reply is checked against the bytes already held before it is appended. The
 * spoken reply goes into the clock's buffer either as one tagged clip over USB, or over the LAN as
 * begin, numbered slices and play. Every LAN step must be acknowledged, and all of them run under
 * a single deadline.
 */
#include "clock_voice/local_talk_audio.h"

#include <fmt/core.h>

#include <algorithm>

#include "clock_voice/speech_push.h"
#include "core/text.h"
#include "link/base64.h"
#include "link/clock_lan_channel.h"
#include "link/hil_protocol.h"
#include "link/usb_serial.h"
#include "core/json_record.h"

namespace kh {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Each USB pull exchange waits at most 1200 ms, or less when the transfer has less time left.
constexpr std::uint64_t kPullExchangeMs = 1200;
// The whole LAN push, from begin to play, must finish within 45 seconds.
constexpr auto kLanReplyLimit = std::chrono::seconds(45);

const char* const kMismatch = "Local talk recording sequence, size or offset did not match";

// A required member of the chunk, read by its declared type.
template <class T>
Result<T> required(const json& reply, const char* key) {
  // The type is checked before get<T>, so a wrong type becomes an error naming the value rather
  // than an exception. Numbers must be unsigned integers, so -1 or 2.5 fails. A T other than bool,
  // std::uint64_t or std::string never matches.
  auto it = reply.find(key);
  if (it == reply.end()) return fail(fmt::format("Invalid local talk recording reply: missing field `{}`", key));
  bool right_type = false;
  if constexpr (std::is_same_v<T, bool>) right_type = it->is_boolean();
  if constexpr (std::is_same_v<T, std::uint64_t>) right_type = it->is_number_unsigned();
  if constexpr (std::is_same_v<T, std::string>) right_type = it->is_string();
  if (!right_type)
    return fail(fmt::format("Invalid local talk recording reply: invalid type for `{}`: {}", key, json_record::dump_compact(*it)));
  return it->get<T>();
}

bool true_member(const json& reply, const char* key) {
  auto it = reply.find(key);
  // Only a boolean true counts; "ok": 1 or "ok": "true" is treated as false.
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::uint64_t> unsigned_member(const json& reply, const char* key) {
  auto it = reply.find(key);
  // An absent member and a member that is not an unsigned number both give nullopt, which never
  // equals an expected size.
  if (it == reply.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

Status push_over_usb(const DeviceLinkState& link, const std::string& port, std::uint64_t seq, std::string_view clip) {
  // A blank port or a sequence of 0 is refused before any transfer. The clip must be between 5
  // bytes and the clock's clip maximum.
  if (trim(port).empty() || seq == 0) return fail("Local talk requires a USB port and recording sequence");
  if (clip.size() < 5 || clip.size() > kClockClipMaxBytes)
    return fail("The local talk reply does not fit in the clock's clip buffer");
  // The clip is tagged with the recording's sequence number and sent with an empty clock URL over
  // the "usb" transport on the given port.
  auto submitted = submit_adpcm_clip(ClipTag::local_talk(seq), Clock::now(), link, "", "usb", port, clip);
  if (!submitted) return fail(submitted.error());
  return {};
}

Status push_over_lan(const DeviceLinkState& link, const ClockLanTarget& target, std::uint64_t seq,
                     std::string_view clip) {
  const std::size_t size = clip.size();
  if (seq == 0 || size < 5 || size > kClockClipMaxBytes) return fail("Invalid local talk recording sequence or reply size");
  auto session = open_clock_lan_target_session(link, target);
  if (!session) return fail(session.error());
  auto client = clock_lan_client(link);
  if (!client) return fail(client.error());
  // One deadline covers every exchange of the transfer.
  const auto deadline = Clock::now() + kLanReplyLimit;

  // One exchange, never running past the transfer's deadline.
  auto exchange = [&](const json& command) -> Result<json> {
    // Both timeouts are cut to the time left; for example, 3 s left caps a 10 s total timeout at 3
    // s. A failure that ends at or after the deadline is reported as a timeout instead of the
    // transport's error.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("LAN local talk reply transfer timed out");
    HttpClientConfig bounded = *client;
    bounded.total_timeout = std::min(bounded.total_timeout, left);
    bounded.connect_timeout = std::min(bounded.connect_timeout, left);
    auto reply = clock_lan_exchange(*session, bounded, command);
    if (!reply && Clock::now() >= deadline) return fail("LAN local talk reply transfer timed out");
    return reply;
  };

  // The clock must acknowledge the begin and echo the total size, or no slice is sent.
  auto begun = exchange({{"action", "tts_begin"}, {"seq", seq}, {"total_bytes", size}, {"sample_rate", 16000}});
  if (!begun) return fail(begun.error());
  if (!begun->is_object() || !true_member(*begun, "ok") ||
      unsigned_member(*begun, "total_bytes") != std::optional<std::uint64_t>(size))
    return fail("Clock LAN audio buffer rejected the reply");
  // A 3000-byte clip goes as slices at offsets 0, 1200 and 2400, of 1200, 1200 and 600 bytes;
  // substr trims the last one. The clock must echo each offset and byte count.
  for (std::size_t offset = 0; offset < size; offset += kLocalTalkLanSliceBytes) {
    const std::string_view slice = clip.substr(offset, kLocalTalkLanSliceBytes);
    auto taken =
        exchange({{"action", "tts_chunk"}, {"seq", seq}, {"offset", offset}, {"data", base64_encode(slice)}});
    if (!taken) return fail(taken.error());
    if (!taken->is_object() || !true_member(*taken, "ok") ||
        unsigned_member(*taken, "offset") != std::optional<std::uint64_t>(offset) ||
        unsigned_member(*taken, "bytes") != std::optional<std::uint64_t>(slice.size()))
      return fail("Clock LAN audio buffer rejected a reply segment");
  }
  auto played = exchange({{"action", "tts_play"}, {"seq", seq}});
  if (!played) return fail(played.error());
  // Playback counts only when the clock answers with both ok and playing true.
  if (!played->is_object() || !true_member(*played, "ok") || !true_member(*played, "playing"))
    return fail("Clock LAN audio playback was rejected");
  return {};
}

}  // namespace

Result<bool> parse_local_talk_chunk(const json& reply, std::uint64_t expected_seq,
                                    std::optional<std::uint64_t>& expected_total, std::string& recording) {
  // A refused reply uses the clock's error string as the reason when it has one.
  if (!reply.is_object() || !true_member(reply, "ok")) {
    std::string reason = "no acknowledgement";
    if (reply.is_object()) {
      auto error = reply.find("error");
      if (error != reply.end() && error->is_string()) reason = error->get<std::string>();
    }
    return fail("Local talk recording read failed: " + reason);
  }
  auto seq = required<std::uint64_t>(reply, "seq");
  if (!seq) return fail(seq.error());
  auto total = required<std::uint64_t>(reply, "total_bytes");
  if (!total) return fail(total.error());
  auto data = required<std::string>(reply, "data");
  if (!data) return fail(data.error());
  auto eof = required<bool>(reply, "eof");
  if (!eof) return fail(eof.error());
  std::optional<std::uint64_t> offset;
  if (auto it = reply.find("offset"); it != reply.end() && !it->is_null()) {
    if (!it->is_number_unsigned())
      return fail(fmt::format("Invalid local talk recording reply: invalid type for `offset`: {}", json_record::dump_compact(*it)));
    offset = it->get<std::uint64_t>();
  }

  // The reply must keep the same sequence. Its total must be between 1 and 384000 and even, and
  // must match the first chunk's total. The recording must not be complete yet, and an offset, if
  // given, must equal the bytes held.
  const std::uint64_t have = recording.size();
  if (*seq != expected_seq || *total < 1 || *total > kLocalTalkRecordingMaxBytes || *total % 2 != 0 ||
      have >= *total || (expected_total && *total != *expected_total) || (offset && *offset != have))
    return fail(kMismatch);

  // Each chunk must carry exactly min(remaining, 960) bytes and is the last when 960 or fewer
  // remain. A 2000-byte recording therefore arrives as 960, 960 and 80 bytes, with eof only on the
  // third.
  const std::uint64_t remaining = *total - have;
  const std::uint64_t take = std::min<std::uint64_t>(remaining, kLocalTalkPullBytes);
  const bool last = remaining <= kLocalTalkPullBytes;
  // The Base64 text must have the padded length for take: 960 bytes need 1280 characters, and 80
  // bytes need 108.
  if (data->size() != 4 * ((take + 2) / 3) || *eof != last)
    return fail("Local talk recording chunk length or end flag did not match");
  auto bytes = base64_decode(*data);
  if (!bytes) return fail("Invalid local talk PCM Base64");
  if (bytes->size() != take) return fail("Local talk PCM size did not match");

  // Nothing is stored until every check passes, so a failed chunk leaves recording and
  // expected_total unchanged.
  if (!expected_total) {
    expected_total = *total;
    recording.reserve(*total);
  }
  recording += *bytes;
  return last;
}

Result<std::string> usb_pull_local_talk_recording(const DeviceLinkState& link, const std::string& port,
                                                  std::uint64_t seq, std::chrono::milliseconds limit) {
  // The whole pull holds one USB conversation and one open port.
  return run_usb_conversation(link.usb, [&]() -> Result<std::string> {
    auto ready = ensure_serial_port(link.usb, port);
    if (!ready) return fail(ready.error());
    return with_serial_port(link.usb, [&](OpenSerialPort& open) -> Result<std::string> {
      const auto deadline = Clock::now() + limit;
      std::string recording;
      std::optional<std::uint64_t> total;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail("USB local talk recording transfer timed out");
        // Each request asks from the number of bytes already held, and the reply's offset must
        // match that number.
        const json command = {
            {"action", "local_talk_pull"}, {"seq", seq}, {"offset", recording.size()}, {"max_bytes", kLocalTalkPullBytes}};
        auto reply = b64_mcp_exchange(open, command, std::min<std::uint64_t>(left, kPullExchangeMs), false);
        // Any exchange or chunk failure ends the pull, with no retry.
        if (!reply) return fail(reply.error());
        auto last = parse_local_talk_chunk(*reply, seq, total, recording);
        if (!last) return fail(last.error());
        if (*last) return recording;
      }
    });
  });
}

Status push_local_talk_reply(const DeviceLinkState& link, const LocalTalkLink& target, std::uint64_t seq,
                             std::string_view clip) {
  // A USB target goes by its port through the clip buffer; any other target is a LAN target.
  if (const auto* usb = std::get_if<LocalTalkUsb>(&target)) return push_over_usb(link, usb->port, seq, clip);
  return push_over_lan(link, std::get<ClockLanTarget>(target), seq, clip);
}

}  // namespace kh

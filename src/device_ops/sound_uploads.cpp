// The signature sound and custom voice uploads.
#include <fmt/core.h>

#include <algorithm>

#include "state/app_state.h"
#include "core/language.h"
#include "core/text.h"
#include "device_ops/clock_audio_ops.h"
#include "device_ops/usb_transfer.h"
#include "link/base64.h"
#include "link/clock_http.h"
#include "link/hil_protocol.h"
#include "link/usb_serial.h"

namespace kh {

namespace {

using nlohmann::json;

// Clips of at most this many bytes try the one-shot command, and chunked uploads use slices of
// this size.
constexpr std::size_t kSlice = 512;
constexpr std::uint64_t kOneShotMs = 1500;
constexpr std::uint64_t kSoundCommitMs = 1600;

// What the one-shot form of a small upload came to.
enum class OneShot { done, unknown_to_clock, failed };

// Tries the one-shot command; firmware that does not know it gets begin, chunks and commit.
OneShot try_one_shot(const UsbSerialLink& link, const std::string& port, const json& command,
                     const std::string& default_error, Result<CommandResult>& out, const std::string& detail) {
  auto sent = usb_mcp_exchange(link, port, command, kOneShotMs, false);
  if (!sent) {
    // A transport error mentioning "unknown", in any case, is taken as firmware without the
    // command, so the chunked form follows.
    if (ascii_lower(sent.error()).find("unknown") != std::string::npos) return OneShot::unknown_to_clock;
    out = fail(sent.error());
    return OneShot::failed;
  }
  // A refusal counts as an unknown command only when `device_lacks_action` says so; any other
  // refusal is final.
  if (reply_refused(sent->reply)) {
    if (device_lacks_action(sent->reply)) return OneShot::unknown_to_clock;
    out = fail(refusal_text(sent->reply, default_error));
    return OneShot::failed;
  }
  out = CommandResult{true, "usb", detail, std::move(sent->reply)};
  return OneShot::done;
}

struct SoundUpload {
  // One-shot commands carry the whole clip at offset 0 with "commit" true.
  json one_shot;                  // the one-shot command, for clips of one slice
  std::string one_shot_failed;    // its default error text
  std::string one_shot_detail;
  ChunkedTransfer transfer;
  std::string chunked_detail;
};

Result<CommandResult> usb_sound_upload(const DeviceLinkState& link, const std::string& port, std::string_view clip,
                                       const SoundUpload& upload) {
  return run_usb_conversation(link.usb, [&]() -> Result<CommandResult> {
    // For example, a 512-byte clip tries the one-shot command first, while 513 bytes go straight
    // to the chunked transfer.
    if (clip.size() <= kSlice) {
      // Only a placeholder; `try_one_shot` sets `out` whenever it returns done or failed, the only
      // cases in which it is returned.
      Result<CommandResult> out = fail("");
      if (try_one_shot(link.usb, port, upload.one_shot, upload.one_shot_failed, out, upload.one_shot_detail) !=
          OneShot::unknown_to_clock)
        return out;
    }
    TransferOutcome sent = run_chunked_transfer(link.usb, port, clip, upload.transfer);
    if (!sent.ok()) return fail(sent.error);
    // Reached only after `ok()`, where the commit reply is dereferenced.
    return CommandResult{true, "usb", upload.chunked_detail, *sent.commit_reply};
  });
}

// Both uploads share the slice size and commit deadline and differ only in prefix and fields.
ChunkedTransfer sound_transfer(std::string prefix, json begin, json commit) {
  ChunkedTransfer transfer;
  transfer.prefix = std::move(prefix);
  transfer.begin_fields = std::move(begin);
  transfer.commit_fields = std::move(commit);
  transfer.slice_bytes = kSlice;
  transfer.commit_ms = kSoundCommitMs;
  return transfer;
}

// The LAN leg of both uploads: the poster's own error text on failure.
Result<CommandResult> post_sound(AppState& state, const DesktopSettings& settings, const std::string& path,
                                 std::string_view clip, const HttpHeaders& headers, std::uint64_t deadline_ms,
                                 std::string detail) {
  auto posted =
      clock_http_post_bytes(state.link, settings.clock_url, settings.transport_mode, path, clip, headers, deadline_ms);
  // The poster's own message is passed on.
  if (!posted) return fail(posted.message());
  return CommandResult{true, "http", std::move(detail), std::move(*posted)};
}

// A text that may travel as a header value as it is: ASCII without control characters.
bool plain_header_text(const std::string& text) {
  // Accepts bytes 0x20 to 0x7E only, so any non-ASCII or control byte rejects the text.
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F;
  });
}

}  // namespace

// A case-insensitive substring match on a string "error" field; for example, "Unknown action"
// counts, and a reply without "error" does not.
bool device_lacks_action(const json& reply) {
  if (!reply.is_object()) return false;
  auto error = reply.find("error");
  if (error == reply.end() || !error->is_string()) return false;
  const std::string text = ascii_lower(error->get<std::string>());
  return text.find("unknown") != std::string::npos || text.find("unsupported") != std::string::npos ||
         text.find("not_found") != std::string::npos;
}

Result<CommandResult> upload_signature_sound(AppState& state, const DesktopSettings& settings, std::string_view clip,
                                             bool activate) {
  // Both bounds are inclusive: 4 up to `kSignatureSoundMaxBytes`.
  if (clip.size() < 4 || clip.size() > kSignatureSoundMaxBytes)
    return fail(fmt::format("Invalid signature ADPCM size: {} B (allowed 4..={} B)", clip.size(),
                            kSignatureSoundMaxBytes));
  const std::size_t size = clip.size();
  SoundUpload upload;
  upload.one_shot = {{"action", "sig_sound_upload"}, {"offset", 0},       {"total_bytes", size},
                     {"data", base64_encode(clip)},  {"commit", true},    {"activate", activate}};
  upload.one_shot_failed = "sig_sound_upload_failed";
  upload.one_shot_detail = fmt::format("USB sig_sound_upload OK ({} B)", size);
  // "activate" goes in both the begin and the commit fields; the begin fields also state a sample
  // rate of 16000.
  upload.transfer = sound_transfer("sig_sound", {{"total_bytes", size}, {"sample_rate", 16000}, {"activate", activate}},
                                   {{"activate", activate}});
  upload.chunked_detail = fmt::format("USB sig_sound_begin/chunk/commit OK ({} B)", size);
  return usb_then_lan(
      state.link, settings,
      [&] {
        return guarded_usb_leg("usb_sig_sound_join_err",
                               [&] { return usb_sound_upload(state.link, settings.preferred_usb_port, clip, upload); });
      },
      [&] {
        // "activate" travels as the header text "true" or "false", with a 4000 ms deadline.
        return post_sound(state, settings, "/api/v1/device/signature-sound", clip,
                          {{"X-Activate", activate ? "true" : "false"}, {"X-Audio-Codec", "ima-adpcm"}}, 4000,
                          fmt::format("HTTP signature-sound uploaded ({} B)", size));
      });
}

Result<CommandResult> upload_custom_voice(AppState& state, const DesktopSettings& settings, std::string_view clip,
                                          const std::string& voice_lang, const std::string& poetic_text) {
  if (clip.size() < 4 || clip.size() > kCustomVoiceMaxBytes)
    return fail(fmt::format("Invalid custom voice ADPCM size: {} B (allowed 4..={} B)", clip.size(),
                            kCustomVoiceMaxBytes));
  const std::size_t size = clip.size();
  // Language and text are settled once, so both legs send the same values; the text is trimmed to
  // 256 characters.
  const std::string lang = normalize_clock_language(voice_lang);
  const std::string text = trim_to_chars(poetic_text, 256);
  SoundUpload upload;
  upload.one_shot = {{"action", "custom_voice_upload"}, {"voice_lang", lang}, {"offset", 0},
                     {"total_bytes", size},             {"data", base64_encode(clip)}, {"commit", true}};
  upload.one_shot_failed = "custom_voice_upload_failed";
  upload.one_shot_detail = fmt::format("USB custom_voice_upload ({}) OK ({} B)", lang, size);
  upload.transfer = sound_transfer(
      "custom_voice", {{"voice_lang", lang}, {"poetic_text", text}, {"total_bytes", size}, {"sample_rate", 16000}},
      {{"voice_lang", lang}, {"poetic_text", text}});
  upload.chunked_detail = fmt::format("USB custom_voice_begin/chunk/commit ({}) OK ({} B)", lang, size);
  return usb_then_lan(
      state.link, settings,
      [&] {
        return guarded_usb_leg("usb_custom_voice_join_err",
                               [&] { return usb_sound_upload(state.link, settings.preferred_usb_port, clip, upload); });
      },
      [&] {
        // The text always travels Base64-coded, since a header value cannot carry arbitrary bytes.
        HttpHeaders headers = {
            {"X-Voice-Lang", lang}, {"X-Audio-Codec", "ima-adpcm"}, {"X-Poetic-Text-B64", base64_encode(text)}};
        // The plain copy is added only for non-empty printable ASCII.
        if (!text.empty() && plain_header_text(text)) headers.emplace_back("X-Poetic-Text", text);
        return post_sound(state, settings, "/api/v1/device/custom-voice", clip, headers, 5000,
                          fmt::format("HTTP custom-voice ({}) uploaded ({} B)", lang, size));
      });
}

}  // namespace kh

/*
 * Sends pictures to the clock's screen and records the custom companion. Each push goes through
 * usb_then_lan with a guarded USB leg and a LAN leg. The USB leg runs one chunked transfer inside
 * a USB conversation, and the LAN leg posts the whole RLE body once and has picture_posted judge
 * the answer. upload_custom_avatar orders its steps: write and announce the character store,
 * upload the picture, then send the persona with the time only if the upload succeeded. A rich
 * card's content sequence gives the USB begin, the USB commit and the LAN header the same number.
 */
#include "device_ops/clock_pictures.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>

#include "state/app_state.h"
#include "core/builtin_characters.h"
#include "core/settings_file.h"
#include "core/character_store_file.h"
#include "core/text.h"
#include "device_ops/clock_pushes.h"
#include "device_ops/usb_transfer.h"
#include "link/base64.h"
#include "link/clock_http.h"
#include "link/hil_protocol.h"
#include "link/usb_serial.h"

namespace kh {

namespace {

using nlohmann::json;

// Timeouts in milliseconds for the notify fallback and for the LAN posts of a card and of an
// avatar.
constexpr std::uint64_t kNotifyMs = 500;
constexpr std::uint64_t kCardPostMs = 2500;
constexpr std::uint64_t kAvatarPostMs = 3500;
// The avatar's fixed side in pixels, sent as both width and height over USB.
constexpr std::uint32_t kAvatarSide = 88;

// Copies the bytes one for one into a string, the form the transfers and base64 take; no text
// encoding is applied.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The LAN leg's answer: a failed post, or a 2xx answer that refuses the picture, is the fixed
// text of the path (with the clock's reason when it gave one).
Result<CommandResult> picture_posted(ClockHttpResult<json> posted, const std::string& path, std::string detail) {
  // Example: for path "/api/v1/agent/rich-card" and the refusal reason "busy", the error is "HTTP
  // /api/v1/agent/rich-card failed: busy". A refusal without a reason, or a post that failed
  // outright, gives the bare text without the transport's own message.
  const std::string failed = fmt::format("HTTP {} failed", path);
  if (!posted) return fail(failed);
  if (reply_refused(*posted)) {
    const std::string reason = refusal_text(*posted, "");
    return fail(reason.empty() ? failed : failed + ": " + reason);
  }
  // On acceptance the clock's reply becomes the result's payload, with the caller's detail text.
  return CommandResult{true, "http", std::move(detail), std::move(*posted)};
}

}  // namespace

std::uint64_t card_content_seq() {
  // Whole seconds since the epoch make the number grow between pushes more than a second apart;
  // two pushes within the same second share a number.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock before 1970 gives a negative count, which becomes 1 instead of wrapping to a
  // huge unsigned value.
  return seconds < 0 ? 1 : static_cast<std::uint64_t>(seconds);
}

std::string avatar_name_header(const std::string& name) {
  // Every byte is checked, so a CR, an LF, DEL or any byte of a multibyte UTF-8 name makes the
  // header "custom". An empty name passes and is returned empty.
  const bool printable = std::all_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7E;
  });
  return printable ? name : "custom";
}

Result<CommandResult> usb_push_rich_card(const DeviceLinkState& link, const std::string& port, const std::string& rle,
                                         const std::string& title_fallback, std::uint64_t content_seq,
                                         std::uint32_t width, std::uint32_t height) {
  // The begin step carries the card's size and its sequence, and the commit carries the same
  // content_seq. The RLE goes in slices of 600 bytes.
  ChunkedTransfer card;
  card.prefix = "card";
  card.begin_fields = {{"session_id", "default"},
                       {"content_seq", content_seq},
                       {"width", width},
                       {"height", height},
                       {"rle_bytes", rle.size()}};
  card.commit_fields = {{"content_seq", content_seq}};
  card.slice_bytes = 600;
  return run_usb_conversation(link.usb, [&]() -> Result<CommandResult> {
    TransferOutcome sent = run_chunked_transfer(link.usb, port, rle, card);
    if (sent.ok())
      return CommandResult{true, "usb", fmt::format("USB 富卡片已分片上屏 ({} B RLE)", rle.size()), *sent.commit_reply};
    // Only a failure at the begin step may fall back. Once the begin was accepted, a failure in a
    // chunk or at the commit is reported with its own error.
    if (sent.failed_step != TransferStep::begin) return fail(sent.error);
    // Firmware without cards still shows the summary as a notification.
    if (title_fallback.empty()) return fail("USB card_begin failed");
    // The notify stays inside the same USB conversation and port and uses the short notify
    // timeout.
    auto notify = usb_mcp_exchange(link.usb, port, {{"action", "notify"}, {"message", title_fallback}}, kNotifyMs, false);
    // A failed or refused notify reports the begin failure, not the notify's own error.
    if (!notify || reply_refused(notify->reply)) return fail("USB card_begin failed");
    return CommandResult{true, "usb-v1-fallback", "USB 已回退 B64_MCP notify 推送摘要", std::move(notify->reply)};
  });
}

Result<CommandResult> push_rich_card(AppState& state, const RichCardArgs& args) {
  const DesktopSettings settings = settings_snapshot(state);
  // Taken once, so both legs carry the same sequence number.
  const std::uint64_t seq = card_content_seq();
  const std::string rle = as_text(args.rle_bytes);
  return usb_then_lan(
      state.link, settings,
      [&] {
        return guarded_usb_leg("usb_rich_join_err", [&] {
          return usb_push_rich_card(state.link, settings.preferred_usb_port, rle, args.title_fallback, seq, args.width,
                                    args.height);
        });
      },
      [&]() -> Result<CommandResult> {
        // The LAN leg sends the RLE body whole, with the session and the content sequence as
        // headers, the same values the USB begin sends.
        auto posted = clock_http_post_bytes(state.link, settings.clock_url, settings.transport_mode,
                                            "/api/v1/agent/rich-card", rle,
                                            {{"X-Session-Id", "default"}, {"X-Content-Seq", std::to_string(seq)}},
                                            kCardPostMs);
        return picture_posted(std::move(posted), "/api/v1/agent/rich-card",
                              fmt::format("富卡片已上屏 ({}x{}, {} B RLE)", args.width, args.height, rle.size()));
      });
}

Result<CommandResult> usb_push_avatar(const DeviceLinkState& link, const std::string& port, const std::string& rle,
                                      const std::string& avatar_name) {
  ChunkedTransfer avatar;
  avatar.prefix = "avatar";
  // Width and height are always 88 whatever the RLE holds, and the name goes only with the commit.
  avatar.begin_fields = {{"width", kAvatarSide}, {"height", kAvatarSide}, {"rle_bytes", rle.size()}};
  avatar.commit_fields = {{"avatar_name", avatar_name}};
  avatar.slice_bytes = 384;
  return run_usb_conversation(link.usb, [&]() -> Result<CommandResult> {
    TransferOutcome sent = run_chunked_transfer(link.usb, port, rle, avatar);
    // Unlike the card, any failed step is reported and nothing falls back.
    if (!sent.ok()) return fail(sent.error);
    return CommandResult{true, "usb", fmt::format("USB 自定义卡通形象已同步 (88×88, {} B RLE)", rle.size()),
                         *sent.commit_reply};
  });
}

Result<CommandResult> upload_custom_avatar(AppState& state, const CustomAvatarArgs& args) {
  // Rejected before any state is touched, so an empty upload leaves the store and the clock
  // unchanged.
  if (args.rle_bytes.empty()) return fail("Custom avatar RLE bytes are empty");
  const std::string language = settings_snapshot(state).language;
  std::string name = trim(args.avatar_name);
  // A blank name takes the built-in nickname of "custom" in the desktop's language.
  if (name.empty()) name = builtin_character_profile("custom", language).nickname;

  std::optional<CharacterStore> written;
  // Under the store's write lock, this makes "custom" the active avatar and creates its profile if
  // absent. Blank optional fields keep the stored values, and the RLE is replaced on every call.
  state.characters.write([&](CharacterStore& store) {
    store.active_avatar_id = "custom";
    CharacterProfile& profile = ensure_character_profile(store, "custom");
    profile.nickname = name;
    // The greeting and the voice are stored trimmed, while the PNG text is stored as given.
    if (args.greeting && !trim(*args.greeting).empty()) profile.greeting = trim(*args.greeting);
    if (args.png_b64 && !trim(*args.png_b64).empty()) profile.custom_png_b64 = *args.png_b64;
    profile.custom_rle_b64 = base64_encode(as_text(args.rle_bytes));
    if (args.tts_voice && !trim(*args.tts_voice).empty()) profile.tts_voice = trim(*args.tts_voice);
    // The rate is clamped to 90 through 320: 400 becomes 320 and 50 becomes 90.
    if (args.tts_rate) profile.tts_rate = std::clamp<std::uint32_t>(*args.tts_rate, 90, 320);
    normalize_character_store_system_lang(store);
    (void)write_character_store_file(store);
    written = store;
  });
  // `written` is set inside the write callback, so it is empty only if that callback did not run.
  // Then no event, upload or persona follows.
  if (!written) return fail("Character store unavailable");
  (void)emit_characters_event(state, *written);

  // The profile is read back from the written copy, so the upload uses the stored values. The
  // default profile is used only when "custom" is not found there.
  const CharacterProfile* stored = find_character_profile(written->profiles, "custom");
  const CharacterProfile profile = stored ? *stored : default_character_profile();
  std::string upload_name = trim(profile.nickname);
  if (upload_name.empty()) upload_name = "custom";

  // Settings are read again here, so the transport reflects any change made since the language was
  // read.
  const DesktopSettings settings = settings_snapshot(state);
  const std::string rle = as_text(args.rle_bytes);
  auto uploaded = usb_then_lan(
      state.link, settings,
      [&] {
        return guarded_usb_leg("usb_avatar_join_err",
                               [&] { return usb_push_avatar(state.link, settings.preferred_usb_port, rle, upload_name); });
      },
      [&]() -> Result<CommandResult> {
        // The plain header may read "custom" for a non-ASCII name, while the base64 header carries
        // the exact bytes.
        const HttpHeaders headers = {{"X-Avatar-Name", avatar_name_header(upload_name)},
                                     {"X-Avatar-Name-B64", base64_encode(upload_name)},
                                     {"X-Avatar-Width", "88"},
                                     {"X-Avatar-Height", "88"}};
        auto posted = clock_http_post_bytes(state.link, settings.clock_url, settings.transport_mode,
                                            "/api/v1/agent/custom-avatar", rle, headers, kAvatarPostMs);
        return picture_posted(std::move(posted), "/api/v1/agent/custom-avatar",
                              fmt::format("自定义卡通形象已同步 (88×88, {} B RLE)", rle.size()));
      });
  // A failed upload returns before the persona is sent, while the store already has "custom"
  // active.
  if (!uploaded) return uploaded;

  // The persona takes the stored nickname untrimmed, unlike the upload name, and adds the store's
  // three role fields.
  const json persona = {{"avatar_id", "custom"},
                        {"avatar_name", profile.nickname},
                        {"avatar_greeting", profile.greeting},
                        {"role_claude", written->role_claude},
                        {"role_codex", written->role_codex},
                        {"role_antigravity", written->role_antigravity}};
  (void)send_persona_with_time(state, settings, persona);
  // The persona send's outcome is dropped, and the upload's result is what is returned.
  return uploaded;
}

}  // namespace kh

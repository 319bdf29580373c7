// The clock's own audio test and its chimes.
#include <fmt/core.h>

#include "state/app_state.h"
#include "core/text.h"
#include "device_ops/clock_audio_ops.h"
#include "device_ops/usb_transfer.h"
#include "link/hil_protocol.h"
#include "link/transport.h"
#include "link/usb_serial.h"

namespace kh {

namespace {

using nlohmann::json;

constexpr std::uint64_t kAudioTestMs = 2500;
constexpr const char* kAudioTestPath = "/api/v1/device/audio-test";

}  // namespace

// Example: "  Voice " trims and folds to "voice", while "" or "speaker" becomes "full".
std::string normalize_audio_test_mode(std::string_view mode) {
  const std::string folded = ascii_lower(trim(mode));
  return folded == "voice" || folded == "signature" ? folded : "full";
}

Result<CommandResult> run_clock_audio_test(AppState& state, const DesktopSettings& settings, std::string_view mode_text) {
  const std::string mode = normalize_audio_test_mode(mode_text);
  // Parsed once here, because the USB leg needs it to decide whether a refusal is final.
  const TransportMode transport = parse_transport_mode(settings.transport_mode);
  return usb_then_lan(
      state.link, settings,
      [&] {
        return guarded_usb_leg("usb_audio_test_join_err", [&]() -> Result<CommandResult> {
          // Only the exchange runs inside the USB conversation; the refusal is judged after it
          // returns.
          auto sent = run_usb_conversation(state.link.usb, [&] {
            return usb_mcp_exchange(state.link.usb, settings.preferred_usb_port,
                                    {{"action", "audio_test"}, {"mode", mode}}, kAudioTestMs, false);
          });
          if (!sent) return fail(sent.error());
          if (reply_refused(sent->reply)) {
            // Outside mode "usb" the refusal only sends the request on to the LAN.
            if (transport == TransportMode::usb) return fail(refusal_text(sent->reply, "usb_audio_test_failed"));
            return fail("usb_audio_test_failed");
          }
          return CommandResult{true, "usb", fmt::format("USB B64_MCP audio_test ({}) OK", mode), std::move(sent->reply)};
        });
      },
      [&]() -> Result<CommandResult> {
        // The LAN leg sends the same mode to the configured candidate addresses with the same
        // timeout.
        auto posted = post_to_clock_candidates(state.link, settings.clock_url, transport, kAudioTestPath,
                                               {{"mode", mode}}, kAudioTestMs);
        if (posted)
          return CommandResult{true, "http", fmt::format("HTTP /api/v1/device/audio-test ({}) OK", mode),
                               std::move(*posted)};
        // A non-zero status means the clock answered with an HTTP error, and that message is
        // passed on; a zero status gets the fixed text.
        if (posted.error().status) return fail(posted.message());
        return fail("HTTP /api/v1/device/audio-test failed");
      });
}

Result<CommandResult> send_clock_chime(AppState& state, const DesktopSettings& settings, const std::string& kind) {
  // The front end's "click" becomes the clock's "ptt", and any other kind is sent as given.
  // refusal_as_error turns a refusing reply into an error and gets "chime_failed" for it.
  return refusal_as_error(dispatch_mcp_command(state.link, {{"action", "chime"}, {"kind", kind == "click" ? "ptt" : kind}},
                                               settings.clock_url, settings.transport_mode, settings.preferred_usb_port),
                          "chime_failed");
}

}  // namespace kh

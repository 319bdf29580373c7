/*
 * Pushes the display language and the persona to the clock. apply_clock_language tries USB first
 * when the link prefers it, running usb_language_leg in one USB conversation. Unless the transport
 * mode is "usb", it then falls through to the LAN addresses, where the loop stops at the first
 * success or at a 404. send_persona_with_time stamps the persona with the current Unix time and
 * time zone offset and lets the transport dispatch it.
 */
#include "device_ops/clock_pushes.h"

#include "state/app_state.h"
#include "core/language.h"
#include "device_config/clock_actions.h"
#include "device_ops/clock_address.h"
#include "link/clock_http.h"
#include "link/hil_protocol.h"
#include "link/transport.h"
#include "link/usb_serial.h"

namespace kh {
namespace {

using nlohmann::json;

// Milliseconds for the USB config_set, for the SIM_SET_LANG action and for each LAN language post.
constexpr std::uint64_t kConfigSetMs = 1200;
constexpr std::uint64_t kSimSetLangMs = 1600;
constexpr std::uint64_t kLangPostMs = 900;
constexpr const char* kLangPath = "/api/v1/system/lang";

// config_set, and on a parley-clock that does not know it, SIM_SET_LANG checked by INFO.
Result<json> usb_language_leg(const DeviceLinkState& link, const std::string& preferred, const std::string& lang) {
  return run_usb_conversation(link.usb, [&]() -> Result<json> {
    const json command = {{"action", "config_set"},
                          {"config", {{"schema", "kalvory.device.config.v1"}, {"system", {{"ui_lang", lang}}}}}};
    auto sent = usb_mcp_exchange(link.usb, preferred, command, kConfigSetMs, true);
    if (!sent) return fail(sent.error());
    json reply = std::move(sent->reply);
    // Only this exact error starts the fallback. Any other reply, refusing or not, goes back for
    // apply_clock_language to judge.
    const bool unsupported = reply.is_object() && reply.contains("error") && reply["error"] == "unsupported_action";
    if (!unsupported) return reply;
    auto info = read_hil_info(link.usb, sent->port);
    if (!info) return fail(info.error());
    // Firmware other than the parley-clock gets the original "unsupported_action" reply back.
    if (!(info->info.is_object() && info->info.value("fw_variant", json()) == "parley-clock")) return reply;
    // Later steps use the port the INFO read reports rather than the preferred one.
    if (auto acted = hil_action(link.usb, info->port, "SIM_SET_LANG:" + lang, kSimSetLangMs); !acted)
      return fail(acted.error());
    auto again = read_hil_info(link.usb, info->port);
    if (!again) return fail(again.error());
    const json& extra = again->info.is_object() ? again->info.value("extra", json()) : json();
    // The change counts only when a second INFO read shows extra.ui_lang equal to the language
    // sent.
    if (extra.is_object() && extra.value("ui_lang", json()) == lang) return json{{"ok", true}, {"ui_lang", lang}};
    return fail("USB clock did not change its display language");
  });
}

}  // namespace

Result<CommandResult> apply_clock_language(AppState& state, const std::string& language,
                                           const std::optional<std::string>& wifi_ip, bool is_ap,
                                           const DesktopSettings& settings) {
  const std::string lang = normalize_clock_language(language);
  const TransportMode mode = parse_transport_mode(settings.transport_mode);
  // The USB leg runs only when the link prefers USB for this mode and port; otherwise the LAN loop
  // runs at once.
  if (prefers_usb(state.link, mode, settings.preferred_usb_port)) {
    std::optional<Result<json>> leg;
    std::string join_error;
    // An exception from the leg is caught and kept as text, so in modes other than "usb" the LAN
    // loop still gets its turn.
    try {
      leg.emplace(usb_language_leg(state.link, settings.preferred_usb_port, lang));
    } catch (const std::exception& e) {
      join_error = std::string("usb_lang_join_err: ") + e.what();
    }
    if (leg && leg->ok()) {
      const json& reply = leg->value();
      // A reply counts as refused only when it holds "ok" equal to false; a reply without "ok" is
      // taken as applied.
      const bool refused = reply.is_object() && reply.contains("ok") && reply["ok"] == false;
      if (!refused) return CommandResult{true, "usb", "USB display language (" + lang + ") applied", reply};
      // In mode "usb" a refusal is final; other modes fall through to the LAN loop.
      if (mode == TransportMode::usb) {
        const json& error = reply.contains("error") ? reply["error"] : json();
        // The clock's error is used when it is a string, else the fixed code.
        return fail(error.is_string() ? error.get<std::string>() : "usb_config_set_lang_failed");
      }
    } else if (mode == TransportMode::usb) {
      // `leg` is empty only after the exception path, so the caught text is returned.
      return fail(leg ? leg->error() : join_error);
    }
  }
  const auto bases = language_push_base_urls(
      candidate_clock_base_urls(state.link, settings.clock_url, settings.transport_mode), wifi_ip.value_or(""), is_ap);
  // Stays the error when no address is listed; otherwise it becomes the last address's failure
  // message.
  std::string last = "device_http_unreachable";
  for (const auto& base : bases) {
    auto reply = clock_http_post_json(state.link, base, kLangPath, {{"lang", lang}}, kLangPostMs);
    if (reply) return CommandResult{true, "http", "POST /api/v1/system/lang (" + lang + ") OK", std::move(*reply)};
    // A 404 from any address ends the loop as a success with no reply, and later addresses are not
    // tried.
    if (reply.error().status == 404)
      return CommandResult{true, "http-404-ignored", "Legacy firmware 404 ignored for /api/v1/system/lang (" + lang + ")",
                           std::nullopt};
    last = reply.message();
  }
  return fail(last);
}

Result<CommandResult> send_persona_with_time(AppState& state, const DesktopSettings& settings, const json& persona) {
  // Time and offset are read at send time, so each persona carries the desktop's current clock.
  const UnixTimeAndOffset now = unix_time_and_tz_offset();
  return dispatch_mcp_command(state.link, make_set_persona_command(persona, now.unix_ts, now.tz_offset_min),
                              settings.clock_url, settings.transport_mode, settings.preferred_usb_port);
}

}  // namespace kh

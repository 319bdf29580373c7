/*
 * Binds the front end's clock-operation commands to the device operations and fills the shell's
 * tick and language hooks. Each handler reads the snapshots it needs and calls one operation.
 * command_reply then turns the operation's Result into a CommandReply: a failure becomes the
 * error, and a success becomes the result's JSON value. register_device_ops_commands gives each
 * command a kind and its camelCase argument names. The hooks call the same operations but drop
 * their results.
 */
#include "device_ops/device_ops_commands.h"

#include "state/app_state.h"
#include "state/commands.h"
#include "state/hooks.h"
#include "state/shared_stores.h"
#include "state/tick_rules.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "device_config/hooks.h"
#include "device_ops/clock_pictures.h"
#include "device_ops/clock_pushes.h"
#include "device_ops/firmware_update.h"
#include "device_ops/power_control.h"
#include "device_ops/persona.h"
#include "device_ops/screen_capture.h"
#include "device_ops/status_refresh.h"
#include "device_ops/usb_transfer.h"
#include "link/transport.h"

namespace kh {
namespace {

using nlohmann::json;

// The error passes through unchanged, and a success becomes its command_result_value.
CommandReply command_reply(Result<CommandResult> result) {
  if (!result) return fail(result.error());
  return command_result_value(*result);
}

// Answers the refreshed glint state as JSON rather than a CommandResult.
CommandReply refresh_now_cmd(AppState& state) { return glint_state_json(refresh_now(state)); }

CommandReply fetch_screen_mirror(AppState& state) {
  // A fresh settings snapshot picks the transport for the capture, and a failed capture becomes
  // the reply's error.
  auto frame = capture_screen_mirror(state, settings_snapshot(state));
  if (!frame) return fail(frame.error());
  return mirror_frame_json(*frame);
}

CommandReply sync_clock_language(AppState& state, std::optional<std::string> lang) {
  const DesktopSettings settings = settings_snapshot(state);
  const GlintState snapshot = glint_state_snapshot(state);
  // A missing, blank or whitespace-only argument falls back to the settings' language, and a given
  // one is trimmed: " en " becomes "en".
  const std::string language = lang && !trim(*lang).empty() ? trim(*lang) : settings.language;
  // A blank Wi-Fi address becomes nullopt, so the LAN loop adds no extra address.
  const std::optional<std::string> wifi_ip =
      trim(snapshot.wifi_ip).empty() ? std::nullopt : std::optional<std::string>(snapshot.wifi_ip);
  return command_reply(apply_clock_language(state, language, wifi_ip, snapshot.is_ap, settings));
}

CommandReply set_clock_persona(AppState& state, std::string avatar_id, std::optional<std::string> nickname,
                               std::optional<std::string> greeting, std::optional<std::string> tts_voice,
                               std::optional<std::uint32_t> tts_rate, std::optional<std::string> system_prompt,
                               std::optional<std::vector<std::string>> skills, std::optional<std::string> role_claude,
                               std::optional<std::string> role_codex, std::optional<std::string> role_antigravity) {
  // The braces follow PersonaArgs's field order, not the handler's parameter order: the prompt and
  // roles come before tts_rate and skills.
  PersonaArgs args{std::move(avatar_id), std::move(nickname),   std::move(greeting),   std::move(tts_voice),
                   std::move(system_prompt), std::move(role_claude), std::move(role_codex), std::move(role_antigravity),
                   tts_rate,             std::move(skills)};
  // The persona is stored first, and what is sent comes from the stored store and character id
  // rather than the raw arguments.
  const PersonaStored stored = store_clock_persona(state, args);
  return command_reply(
      send_persona_with_time(state, settings_snapshot(state), persona_fields(stored.store, stored.character_id)));
}

CommandReply sync_clock_time(AppState& state) {
  const DesktopSettings settings = settings_snapshot(state);
  const CharacterStore store = character_store_snapshot(state);
  const GlintState snapshot = glint_state_snapshot(state);
  // The avatar the clock reports wins, and the store's active avatar is used only when the clock's
  // is blank.
  const std::string id = trim(snapshot.avatar_id).empty() ? store.active_avatar_id : snapshot.avatar_id;
  const std::optional<std::string> wifi_ip =
      trim(snapshot.wifi_ip).empty() ? std::nullopt : std::optional<std::string>(snapshot.wifi_ip);
  (void)apply_clock_language(state, settings.language, wifi_ip, snapshot.is_ap, settings);
  // The language is pushed first, but its result is dropped, so only the persona send decides the
  // reply.
  return command_reply(send_persona_with_time(state, settings, persona_fields(store, id)));
}

CommandReply trigger_pet_interact(AppState& state) {
  const DesktopSettings settings = settings_snapshot(state);
  // A refusal from the clock becomes an error through refusal_as_error before the usual
  // conversion.
  return command_reply(refusal_as_error(dispatch_mcp_command(state.link, {{"action", "pet_interact"}},
                                                             settings.clock_url, settings.transport_mode,
                                                             settings.preferred_usb_port),
                                        "pet_interact_failed"));
}

CommandReply push_rich_card_cmd(AppState& state, std::vector<std::uint8_t> rle_bytes, std::uint32_t width,
                                std::uint32_t height, std::optional<std::uint32_t>, std::optional<std::uint32_t>,
                                std::optional<std::string> title_fallback) {
  // A missing title becomes empty, which turns off the notify fallback in the USB card leg.
  return command_reply(push_rich_card(state, {std::move(rle_bytes), width, height, title_fallback.value_or("")}));
}

CommandReply upload_custom_avatar_cmd(AppState& state, std::vector<std::uint8_t> rle_bytes, std::string avatar_name,
                                      std::optional<std::string> greeting, std::optional<std::string> png_b64,
                                      std::optional<std::string> tts_voice, std::optional<std::uint32_t> tts_rate) {
  return command_reply(upload_custom_avatar(state, {std::move(rle_bytes), std::move(avatar_name), std::move(greeting),
                                                    std::move(png_b64), std::move(tts_voice), tts_rate}));
}

CommandReply check_firmware_update_cmd(AppState& state) {
  auto offer = check_firmware_update(state);
  // An empty answer from the check becomes JSON null rather than an error.
  if (!offer) return nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json reply;
  // These are the three values install_firmware_update takes back as variant, currentVersion and
  // version.
  reply["variant"] = offer->variant;
  reply["current_version"] = offer->current_version;
  reply["version"] = offer->version;
  return reply;
}

CommandReply install_firmware_update_cmd(AppState& state, std::string variant, std::string current_version,
                                         std::string version) {
  return command_reply(install_firmware_update(state, variant, current_version, version));
}

// optionalUrl is registered as Required, so the front end must always send it.
CommandReply ota_pull_firmware(AppState& state, std::string variant, std::string optional_url) {
  return command_reply(request_ota_pull(state, settings_snapshot(state), variant, optional_url));
}

CommandReply ota_swap_slot_cmd(AppState& state) { return command_reply(ota_swap_slot(state, settings_snapshot(state))); }

CommandReply device_power_control_cmd(AppState& state, std::string action) {
  return command_reply(device_power_control(state, settings_snapshot(state), action));
}

}  // namespace

// Every command here is registered with kind usb except check_firmware_update, which is async.
void register_device_ops_commands(CommandTable& table) {
  using K = CommandKind;
  add_command(table, "refresh_now", K::usb, with_args(refresh_now_cmd));
  add_command(table, "fetch_screen_mirror", K::usb, with_args(fetch_screen_mirror));
  // Argument names are the front end's camelCase keys, listed in the handler's parameter order
  // after the state.
  add_command(table, "sync_clock_language", K::usb, with_args(sync_clock_language, Optional<std::string>{"lang"}));
  add_command(table, "set_clock_persona", K::usb,
              with_args(set_clock_persona, Required<std::string>{"avatarId"}, Optional<std::string>{"nickname"},
                        Optional<std::string>{"greeting"}, Optional<std::string>{"ttsVoice"},
                        Optional<std::uint32_t>{"ttsRate"}, Optional<std::string>{"systemPrompt"},
                        Optional<std::vector<std::string>>{"skills"}, Optional<std::string>{"roleClaude"},
                        Optional<std::string>{"roleCodex"}, Optional<std::string>{"roleAntigravity"}));
  add_command(table, "sync_clock_time", K::usb, with_args(sync_clock_time));
  add_command(table, "trigger_pet_interact", K::usb, with_args(trigger_pet_interact));
  add_command(table, "push_rich_card", K::usb,
              with_args(push_rich_card_cmd, Required<std::vector<std::uint8_t>>{"rleBytes"},
                        Required<std::uint32_t>{"width"}, Required<std::uint32_t>{"height"},
                        Optional<std::uint32_t>{"x"}, Optional<std::uint32_t>{"y"},
                        Optional<std::string>{"titleFallback"}));
  add_command(table, "upload_custom_avatar", K::usb,
              with_args(upload_custom_avatar_cmd, Required<std::vector<std::uint8_t>>{"rleBytes"},
                        Required<std::string>{"avatarName"}, Optional<std::string>{"greeting"},
                        Optional<std::string>{"pngB64"}, Optional<std::string>{"ttsVoice"},
                        Optional<std::uint32_t>{"ttsRate"}));
  add_command(table, "check_firmware_update", K::async, with_args(check_firmware_update_cmd));
  add_command(table, "install_firmware_update", K::usb,
              with_args(install_firmware_update_cmd, Required<std::string>{"variant"},
                        Required<std::string>{"currentVersion"}, Required<std::string>{"version"}));
  add_command(table, "ota_pull_firmware", K::usb,
              with_args(ota_pull_firmware, Required<std::string>{"variant"}, Required<std::string>{"optionalUrl"}));
  add_command(table, "ota_swap_slot", K::usb, with_args(ota_swap_slot_cmd));
  add_command(table, "device_power_control", K::usb,
              with_args(device_power_control_cmd, Required<std::string>{"action"}));
}

void install_device_ops_hooks(SubsystemHooks& hooks) {
  // The tick hooks drop every result, so failures during a tick produce no reply.
  TickStepHooks& tick = hooks.tick;
  tick.refresh_device_status = refresh_device_status;
  tick.lan_pairing_still_valid = lan_pairing_still_valid;
  // The lambda drops the Result, so the hook returns nothing.
  tick.send_persona_with_time = [](AppState& state, const DesktopSettings& settings, const json& persona) {
    (void)send_persona_with_time(state, settings, persona);
  };
  // Reorders the hook's arguments, settings second, into apply_clock_language's order.
  tick.apply_clock_language = [](AppState& state, const DesktopSettings& settings, const std::string& language,
                                 const std::optional<std::string>& wifi_ip, bool is_ap) {
    (void)apply_clock_language(state, language, wifi_ip, is_ap, settings);
  };
  tick.capture_screen_mirror = [](AppState& state, const DesktopSettings& settings) -> Result<ForwardedFrame> {
    auto frame = capture_screen_mirror(state, settings);
    if (!frame) return fail(frame.error());
    // The frame's crc32 travels beside its JSON form.
    return ForwardedFrame{frame->crc32, mirror_frame_json(*frame)};
  };
  // This hook gets no settings object, so one is built from the request's three link fields. Those
  // fields, clock_url, transport_mode and preferred_usb_port, are the only settings
  // apply_clock_language reads.
  hooks.apply_clock_language = [](AppState& state, const ClockLanguageRequest& request) {
    DesktopSettings settings;
    settings.clock_url = request.clock_url;
    settings.transport_mode = request.transport_mode;
    settings.preferred_usb_port = request.preferred_usb_port;
    (void)apply_clock_language(state, request.ui_lang, request.wifi_ip, request.is_ap, settings);
  };
}

}  // namespace kh

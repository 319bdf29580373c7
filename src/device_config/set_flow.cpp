/*
 * Applies a requested clock configuration. apply_device_config normalises the document, validates
 * an imported chime, fills in identity and clip sizes, and tries to push the whole document to the
 * clock. When that fails and the clock is connected, only the language, volume and persona are
 * pushed. The result is then stored, emitted, reflected in the tray mute item, carried into
 * characters and settings, and copied to the cloud when an account token exists. The two
 * registered commands wrap this flow, and push_config_after_settings re-sends a document and the
 * language.
 */
#include "device_config/set_flow.h"

#include "state/app_state.h"
#include "state/commands.h"
#include "state/hooks.h"
#include "state/shared_stores.h"
#include "core/clock_identity.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "device_config/clock_actions.h"
#include "device_config/clock_sync.h"
#include "device_config/config_mirror.h"
#include "device_config/device_config_store.h"
#include "device_config/hooks.h"
#include "device_config/normalizer.h"
#include "link/base64.h"
#include "link/transport.h"

namespace kh {

namespace {

// The encoded text is checked against this limit before decoding, so oversized input is never
// decoded.
constexpr std::size_t kClipBase64Limit = 21848;
constexpr std::size_t kClipBytesLimit = 16004;  // block header and two seconds of 4-bit samples

std::optional<std::string> usable_wifi_ip(const GlintState& clock) {
  // A blank address counts as unknown; a non-blank one is passed on untrimmed.
  if (trim(clock.wifi_ip).empty()) return std::nullopt;
  return clock.wifi_ip;
}

void send_clock_language(AppState& state, const std::string& ui_lang, const ClockTarget& target,
                         const GlintState& clock) {
  // An empty hook means the device-operations subsystem is absent, and the language is not sent.
  if (!state.hooks.apply_clock_language) return;
  state.hooks.apply_clock_language(state, ClockLanguageRequest{ui_lang, target.clock_url, target.transport_mode,
                                                               target.preferred_usb_port, usable_wifi_ip(clock),
                                                               clock.is_ap});
}

// Clocks that do not take the whole document still take its language, volume and persona.
void push_single_settings(AppState& state, const DeviceConfigV1& wanted, const ClockTarget& target,
                          const GlintState& clock) {
  send_clock_language(state, wanted.system.ui_lang, target, clock);
  (void)push_clock_audio_settings(state, target, wanted.audio.volume_pct, wanted.audio.muted);
  auto now = unix_time_and_tz_offset();
  nlohmann::json persona = make_set_persona_command(
      {{"avatar_id", wanted.persona.avatar_id}, {"avatar_name", persona_display_name(wanted)}}, now.unix_ts,
      now.tz_offset_min);
  (void)dispatch_mcp_command(state.link, persona, target.clock_url, target.transport_mode, target.preferred_usb_port);
}

void tick_tray_mute(AppState& state, bool muted) {
  auto item = state.tray_mute_item.read();
  // The tray item may be absent or lack its callback, so each level is checked before ticking.
  if (item && *item && (*item)->set_checked) (*item)->set_checked(muted);
}

}  // namespace

Result<std::string> validate_clock_clip(const std::string& base64_text) {
  if (base64_text.size() > kClipBase64Limit) return fail("Music clip exceeds two seconds");
  auto clip = base64_decode(base64_text);
  if (!clip) return fail("Invalid music clip");
  // Besides the size range, bytes 2 and 3 must pass their checks; a clip shorter than five bytes
  // fails before they are read.
  bool valid = clip->size() >= 5 && clip->size() <= kClipBytesLimit && static_cast<unsigned char>((*clip)[2]) <= 88 &&
               (*clip)[3] == 0;
  if (!valid) return fail("Invalid two-second clock audio clip");
  return std::move(*clip);
}

Result<DeviceConfigV1> apply_device_config(AppState& state, DeviceConfigV1 requested) {
  // Each snapshot is taken once, and the later steps compare against these copies.
  DeviceConfigV1 previous = device_config_snapshot(state);
  DesktopSettings settings = settings_snapshot(state);
  GlintState clock = glint_state_snapshot(state);
  ClockTarget target{settings.clock_url, settings.transport_mode, settings.preferred_usb_port};

  DeviceConfigV1 wanted = normalize_device_config(std::move(requested));
  // An imported chime survives only with the "custom" signature sound; it is validated but kept as
  // base64 text.
  if (wanted.audio.signature_sound != "custom") {
    wanted.imported_chime.reset();
  } else if (wanted.imported_chime) {
    if (auto clip = validate_clock_clip(*wanted.imported_chime); !clip) return Error{clip.error()};
  }
  // The device id is derived from the MAC only when the document has none.
  if (wanted.device.device_id.empty() && !trim(clock.device_mac).empty())
    wanted.device.device_id = device_id_from_mac(clock.device_mac);
  if (!wanted.signature_adpcm_bytes) wanted.signature_adpcm_bytes = cached_clip_size(signature_sound_adpcm_path());
  if (!wanted.custom_voice_bytes) wanted.custom_voice_bytes = cached_clip_size(poetic_voice_adpcm_path());
  wanted.updated_at = local_timestamp();

  auto key_of = [](const DeviceConfigV1& c) {
    // The key covers the voice choice, the effective language and the custom text; a change in any
    // of them clears the stored completion voice key.
    return voice_cache_key(c, effective_voice_language(c), c.audio.poetic_custom_text);
  };
  // The completion voice on the clock no longer matches: the next sync brings a new one.
  if (key_of(previous) != key_of(wanted)) state.poetic_voice_key.set(std::nullopt);

  DeviceConfigV1 final_config;
  if (auto pushed = push_device_config(state, target, wanted)) {
    // The clock's answer replaces the wanted document but keeps hub-side fields: the imported
    // chime (which forces "custom"), the clip sizes when the answer lacks them and, for
    // "parley-clock" firmware, the requested persona.
    DeviceConfigV1 answer = std::move(pushed->config);
    answer.imported_chime = wanted.imported_chime;
    if (answer.imported_chime) answer.audio.signature_sound = "custom";
    if (clock.fw_variant == "parley-clock") answer.persona = wanted.persona;
    if (!answer.signature_adpcm_bytes) answer.signature_adpcm_bytes = wanted.signature_adpcm_bytes;
    if (!answer.custom_voice_bytes) answer.custom_voice_bytes = wanted.custom_voice_bytes;
    answer.sync_via = pushed->via;
    answer.synced_from_device = true;
    answer.updated_at = local_timestamp();
    final_config = normalize_device_config(std::move(answer));
  } else {
    // Fallback: the wanted document is stored as a cache copy even when the clock is offline.
    if (clock.connected) push_single_settings(state, wanted, target, clock);
    wanted.sync_via = "cache";
    wanted.synced_from_device = false;
    final_config = std::move(wanted);
  }

  // A failed save returns here, so no event, tray update, carry-over or cloud copy follows.
  if (auto stored = store_device_config(state, final_config); !stored) return Error{stored.error()};
  (void)emit_device_config_event(state, final_config);
  tick_tray_mute(state, final_config.audio.muted);
  // The previous language is passed along so the carry-over can compare it with the new one.
  carry_config_into_characters(state, final_config, previous.system.ui_lang);
  carry_config_into_settings(state, final_config, previous.system.ui_lang);

  // A sign-in made while the clock was busy counts: read the account afresh.
  DesktopSettings account = settings_snapshot(state);
  if (!trim(account.cloud_api_token).empty() && state.hooks.sync_device_config_to_cloud) {
    std::optional<std::string> mac;
    // The live MAC is preferred, then the device id; with neither, mac stays empty.
    if (!trim(clock.device_mac).empty()) mac = clock.device_mac;
    else if (!final_config.device.device_id.empty()) mac = final_config.device.device_id;
    state.hooks.sync_device_config_to_cloud(
        state, CloudConfigCopy{account.cloud_base_url, account.cloud_api_token, mac, final_config});
  }
  return final_config;
}

Result<nlohmann::ordered_json> device_config_get_command(AppState& state) { return device_config_get(state); }

Result<nlohmann::ordered_json> device_config_set(AppState& state, DeviceConfigV1 config) {
  auto stored = apply_device_config(state, std::move(config));
  if (!stored) return Error{stored.error()};
  return device_config_json(*stored);
}

void register_device_config_commands(CommandTable& table) {
  add_command(table, "device_config_get", CommandKind::async, with_args(device_config_get_command));
  // Setting requires a "config" argument decoded as a DeviceConfigV1.
  add_command(table, "device_config_set", CommandKind::usb,
              with_args(device_config_set, Required<DeviceConfigV1>{"config"}));
}

void push_config_after_settings(std::shared_ptr<AppState> state, std::shared_ptr<const DeviceConfigV1> config,
                                const ConfigPushTarget& target) {
  GlintState clock = glint_state_snapshot(*state);
  ClockTarget clock_target{target.clock_url, target.transport_mode, target.preferred_usb_port};
  // With a null config only the language is sent; the push result is ignored, and the clock
  // snapshot is taken before the push.
  if (config) (void)push_device_config(*state, clock_target, *config);
  send_clock_language(*state, target.language, clock_target, clock);
}

}  // namespace kh

/*
 * Registers the front end's clock voice and sound commands, with their argument names and kinds,
 * and installs the shell's volume-and-mute hook. Most handlers only adapt arguments and turn a
 * Result from the clock_voice routines into a CommandReply. The audio test reads its own request.
 * The hook calls the same settings routine as the commands but drops its outcome.
 */
#include "clock_voice/clock_voice_commands.h"

#include "state/app_state.h"
#include "state/commands.h"
#include "state/hooks.h"
#include "state/shared_stores.h"
#include "clock_voice/clock_audio_settings.h"
#include "clock_voice/device_audio_test.h"
#include "clock_voice/scene_preview.h"
#include "clock_voice/sound_assets.h"
#include "state/device_config.h"
#include "device_ops/clock_audio_ops.h"

namespace kh {
namespace {

// A failure passes its error text through unchanged; a success becomes the reply value of the
// CommandResult.
CommandReply command_reply(Result<CommandResult> result) {
  if (!result) return fail(result.error());
  return command_result_value(*result);
}

CommandReply speak_tts_to_clock(AppState& state, std::string text) { return command_reply(speak_text_on_clock(state, text)); }

// This command always passes true for require_device. So it never gets the local-only success that
// set_audio_config falls back to when the front end omits requireDevice.
CommandReply set_clock_audio(AppState& state, std::uint8_t volume, bool muted) {
  return command_reply(apply_audio_settings(state, volume, muted, std::nullopt, true));
}

CommandReply set_audio_config(AppState& state, std::uint8_t volume, bool muted, std::optional<bool> tts_enabled,
                              std::optional<bool> require_device) {
  return command_reply(apply_audio_settings(state, volume, muted, tts_enabled, require_device.value_or(false)));
}

CommandReply play_clock_chime(AppState& state, std::string chime) {
  // A fresh settings snapshot supplies the clock address and transport; the chime name is passed
  // on as given.
  return command_reply(send_clock_chime(state, settings_snapshot(state), chime));
}

CommandReply audition_cloud_voice_on_clock(AppState& state, std::string voice_id, std::string provider_id,
                                           std::string locale) {
  // The reply lists voice_used, provider_used and via in that order, because ordered_json keeps
  // insertion order.
  auto audition = audition_cloud_voice(state, voice_id, provider_id, locale);
  if (!audition) return fail(audition.error());
  return nlohmann::ordered_json{
      {"voice_used", audition->voice_used}, {"provider_used", audition->provider_used}, {"via", audition->via}};
}

CommandReply preview_character_voice_cmd(AppState& state, std::string text, std::string tts_voice, std::uint32_t rate) {
  // A successful preview answers with the bare label string as JSON.
  auto label = preview_character_voice(state, text, tts_voice, rate);
  if (!label) return fail(label.error());
  return nlohmann::ordered_json(*label);
}

CommandReply preview_audio_scene_cmd(AppState& state, std::string scene, std::optional<DeviceConfigV1> config) {
  return preview_audio_scene(state, scene, config);
}

}  // namespace

void register_clock_voice_commands(CommandTable& table) {
  using K = CommandKind;
  // The quoted names are the keys read from the front end's payload, in the handler's parameter
  // order.
  add_command(table, "speak_tts_to_clock", K::usb, with_args(speak_tts_to_clock, Required<std::string>{"text"}));
  add_command(table, "set_clock_audio", K::usb,
              with_args(set_clock_audio, Required<std::uint8_t>{"volume"}, Required<bool>{"muted"}));
  add_command(table, "set_audio_config", K::usb,
              with_args(set_audio_config, Required<std::uint8_t>{"volume"}, Required<bool>{"muted"},
                        Optional<bool>{"ttsEnabled"}, Optional<bool>{"requireDevice"}));
  add_command(table, "play_clock_chime", K::usb, with_args(play_clock_chime, Required<std::string>{"chime"}));
  add_command(table, "audition_cloud_voice_on_clock", K::usb,
              with_args(audition_cloud_voice_on_clock, Required<std::string>{"ttsVoiceId"},
                        Required<std::string>{"ttsProviderId"}, Required<std::string>{"locale"}));
  add_command(table, "device_config_save_with_audio", K::usb,
              with_args(save_device_config_with_audio, Required<DeviceConfigV1>{"config"},
                        Required<bool>{"retryVoiceSync"}));
  add_command(table, "device_upload_signature_sound", K::usb,
              with_args(upload_signature_sound_command, Required<std::string>{"adpcmB64"}, Optional<bool>{"activate"}));
  add_command(table, "device_upload_custom_voice", K::usb,
              with_args(upload_custom_voice_command, Required<std::string>{"adpcmB64"},
                        Optional<std::string>{"voiceLang"}, Optional<std::string>{"poeticText"}));
  add_command(table, "synthesize_and_push_poetic_voice", K::usb,
              with_args(synthesize_and_push_poetic_voice, Required<std::string>{"lang"},
                        Required<std::string>{"customText"}, Optional<bool>{"previewOnMac"},
                        Optional<bool>{"testOnClock"}));
  // The whole request sits under one `req` key and is read by read_device_audio_test_request, so
  // the object form, the array form and the duplicate-key check all apply. A raw byte payload is
  // refused first. A read failure is reported against `req` under the command name.
  add_command(table, "device_audio_test", K::usb,
              [](AppState& state, const std::string& name, const CommandPayload& payload) -> CommandReply {
                if (payload.raw_bytes) return fail(invalid_arg_text(name, "req", raw_payload_message()));
                auto request =
                    read_device_audio_test_request(find_arg(payload, "req"), arg_read_context(payload, "req"));
                if (!request) return fail(invalid_arg_text(name, "req", request.error()));
                return run_device_audio_test(state, *request);
              });
  add_command(table, "preview_music_clip", K::usb, with_args(preview_music_clip, Required<std::string>{"clip"}));
  add_command(table, "preview_character_voice", K::async,
              with_args(preview_character_voice_cmd, Required<std::string>{"text"}, Required<std::string>{"ttsVoice"},
                        Required<std::uint32_t>{"ttsRate"}));
  add_command(table, "preview_audio_scene_cmd", K::usb,
              with_args(preview_audio_scene_cmd, Required<std::string>{"scene"}, Optional<DeviceConfigV1>{"config"}));
}

void install_clock_voice_hooks(SubsystemHooks& hooks) {
  // The hook lists tts_enabled before muted, and the lambda passes them in apply_audio_settings's
  // own order. It dereferences the shared pointer, which must therefore be non-null, and discards
  // the result, so the shell learns nothing of a failure.
  hooks.apply_audio_settings = [](std::shared_ptr<AppState> state, std::uint8_t volume,
                                  std::optional<bool> tts_enabled, bool muted, bool require_device) {
    (void)apply_audio_settings(*state, volume, muted, tts_enabled, require_device);
  };
}

}  // namespace kh

/*
 * Exposes speech operations to the front end as commands. Each handler takes the shared AppState
 * and the arguments the command table decoded from named keys, calls the speech modules, and turns
 * their Result into a JSON reply or a failure. The model download sends progress events through
 * the same AppState while it runs, and the audition fills any voice the caller left out from the
 * device configuration snapshot. register_speech_commands binds each handler under its command
 * name, with its argument keys in parameter order.
 */
#include "speech/speech_commands.h"

#include "state/app_state.h"
#include "state/commands.h"
#include "core/language.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "device_config/device_config_store.h"
#include "speech/audition.h"
#include "speech/local_models.h"
#include "speech/speech_status.h"

namespace kh {

namespace {

using OJson = nlohmann::ordered_json;

CommandReply get_local_asr_status(AppState&) { return local_asr_status_json(local_asr_catalog()); }

CommandReply download_local_asr_model(AppState& state, std::string model_id) {
  auto source = model_source(model_id);
  if (!source) return fail(source.error());
  // The id is copied out of *source so that every progress event can name the model.
  const std::string id = source->id;
  // The callback holds state and id by reference, so it may only run while download_model is still
  // executing. A failed emit is dropped, so losing a progress event never aborts the download.
  auto done = download_model(*source, [&state, &id](std::uint64_t bytes, std::uint64_t total) {
    OJson event;
    event["model_id"] = id;
    event["bytes"] = bytes;
    event["total_bytes"] = total;
    (void)state.emit("glint://local-asr-download", event);
  });
  if (!done) return fail(done.error());
  OJson out;
  out["ok"] = true;
  out["model_id"] = done->model_id;
  out["saved_path"] = done->saved_path.string();
  out["bytes"] = done->bytes;
  return out;
}

CommandReply delete_local_asr_model_cmd(AppState&, std::string model_id) {
  if (auto deleted = delete_local_asr_model(model_id); !deleted) return fail(deleted.error());
  return OJson(true);
}

CommandReply request_speech_permission_cmd(AppState& state) {
  const SpeechEngineStatus status = speech_engine_status(normalize_asr_locale(settings_snapshot(state).asr_locale));
  (void)emit_speech_status(state, status);
  return json_record::to_json(status);
}

CommandReply audition_voice_sample(AppState& state, std::string mode, std::string locale, std::optional<std::string> system_voice,
                                   std::optional<std::string> tts_voice, std::optional<std::string> tts_provider,
                                   std::optional<std::uint8_t> volume_pct) {
  const DesktopSettings settings = settings_snapshot(state);
  const DeviceConfigV1 config = device_config_snapshot(state);
  // Absent voices come from the clock's configuration (blank counts as absent).
  auto configured = [](std::optional<std::string> given, const std::string& stored) -> std::optional<std::string> {
    if (given) return given;
    const std::string t = trim(stored);
    return t.empty() ? std::nullopt : std::optional<std::string>(t);
  };
  // An explicit volumePct wins. Otherwise a muted clock gives 0 and an unmuted one gives its
  // configured volume. The result is capped at 100, so volumePct 150 plays at 100.
  const auto volume = static_cast<std::uint8_t>(
      std::min<int>(volume_pct ? *volume_pct : (config.audio.muted ? 0 : config.audio.volume_pct), 100));
  auto preview = synthesize_voice_preview(mode, locale, configured(system_voice, config.audio.system_voice_name),
                                          configured(tts_voice, config.audio.tts_voice_id),
                                          configured(tts_provider, config.audio.tts_provider_id), settings, volume, true);
  if (!preview) return fail(preview.error());
  return voice_preview_json(*preview);
}

}  // namespace

void register_speech_commands(CommandTable& table) {
  using K = CommandKind;
  // The camelCase keys map to handler parameters in order. The download, permission and audition
  // commands are registered async, and the status and delete commands sync.
  add_command(table, "get_local_asr_status", K::sync, with_args(get_local_asr_status));
  add_command(table, "download_local_asr_model", K::async,
              with_args(download_local_asr_model, Required<std::string>{"modelId"}));
  add_command(table, "delete_local_asr_model", K::sync,
              with_args(delete_local_asr_model_cmd, Required<std::string>{"modelId"}));
  add_command(table, "request_speech_permission_cmd", K::async, with_args(request_speech_permission_cmd));
  add_command(table, "audition_voice_sample", K::async,
              with_args(audition_voice_sample, Required<std::string>{"mode"}, Required<std::string>{"locale"},
                        Optional<std::string>{"systemVoiceName"}, Optional<std::string>{"ttsVoiceId"},
                        Optional<std::string>{"ttsProviderId"}, Optional<std::uint8_t>{"volumePct"}));
}

}  // namespace kh

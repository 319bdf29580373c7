#include "speech/speech_commands.h"

#include "app/app_state.h"
#include "app/commands.h"
#include "core/language.h"
#include "core/settings_file.h"
#include "speech/local_models.h"
#include "speech/speech_status.h"

namespace kh {

namespace {

using OJson = nlohmann::ordered_json;

CommandReply get_local_asr_status(AppState&) { return local_asr_status_json(local_asr_catalog()); }

CommandReply download_local_asr_model(AppState& state, std::string model_id) {
  auto source = model_source(model_id);
  if (!source) return fail(source.error());
  const std::string id = source->id;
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

}  // namespace

void register_speech_commands(CommandTable& table) {
  using K = CommandKind;
  add_command(table, "get_local_asr_status", K::sync, with_args(get_local_asr_status));
  add_command(table, "download_local_asr_model", K::async,
              with_args(download_local_asr_model, Required<std::string>{"modelId"}));
  add_command(table, "delete_local_asr_model", K::sync,
              with_args(delete_local_asr_model_cmd, Required<std::string>{"modelId"}));
  add_command(table, "request_speech_permission_cmd", K::async, with_args(request_speech_permission_cmd));
}

}  // namespace kh

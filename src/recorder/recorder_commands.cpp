/*
 * Registers the recorder's commands in the command table. Each entry names a command, marks it
 * async or sync, and binds argument names, required or optional, to a lambda that calls a recorder
 * function. Most results pass through reply_of, which turns a failed Result into a failed reply
 * and a value into the reply JSON. The pipeline configuration, note list and SVG export run sync;
 * the device, recording and note-generation commands are async.
 */
#include "recorder/recorder_commands.h"

#include "state/app_state.h"
#include "state/commands.h"
#include "recorder/clock_recordings.h"
#include "recorder/editions.h"
#include "recorder/minutes.h"
#include "recorder/note_pipeline.h"
#include "recorder/notes_folder.h"

namespace kh {
namespace {

using OJson = nlohmann::ordered_json;
using OptText = std::optional<std::string>;

// Moves the value out of a successful Result; the error text is passed to fail unchanged.
CommandReply reply_of(Result<OJson> result) {
  if (!result) return fail(result.error());
  return std::move(*result);
}

// Checks the raw argument before decoding. A partial object, or an array of the wrong length, gets
// an argument error naming the command and its config argument; for example, a four-element array
// is refused with "invalid length 4". Any other shape goes straight to from_json, whose error is
// wrapped the same way.
CommandReply save_pipeline_config_cmd(AppState&, nlohmann::json config) {
  // All three members are required; a partial object is refused before anything is written.
  if (config.is_object()) {
    for (const char* key : {"export_dir", "webhook_url", "webhook_token"})
      if (!config.contains(key))
        return fail(invalid_arg_text("save_recorder_pipeline_config", "config", std::string("missing field `") + key + "`"));
  } else if (config.is_array() && config.size() != 3) {
    return fail(invalid_arg_text("save_recorder_pipeline_config", "config",
                                 "invalid length " + std::to_string(config.size()) +
                                     ", expected struct RecorderPipelineConfig with 3 elements"));
  }
  auto read = json_record::from_json<RecorderPipelineConfig>(config);
  if (!read) return fail(invalid_arg_text("save_recorder_pipeline_config", "config", read.error()));
  // Replies with what was stored, after defaulting, expansion and trimming, not with the input as
  // given.
  auto saved = save_recorder_pipeline_config(std::move(*read));
  if (!saved) return fail(saved.error());
  return json_record::to_json(*saved);
}

}  // namespace

// Argument names are the keys the caller sends, such as "deviceUrl", "fileName" and
// "bookmarksSec". They are listed in the same order as the lambda's parameters that follow
// AppState.
void register_recorder_commands(CommandTable& table) {
  using K = CommandKind;
  // An absent deviceUrl reaches the device functions as nullopt.
  add_command(table, "quillon_fetch_macros", K::async,
              with_args([](AppState& s, OptText url) { return reply_of(quillon_fetch_macros(s, url)); },
                        Optional<std::string>{"deviceUrl"}));
  add_command(table, "quillon_save_macros", K::async,
              with_args([](AppState& s, OptText url, std::vector<QuillonMacroSlot> macros) {
                return reply_of(quillon_save_macros(s, url, macros));
              }, Optional<std::string>{"deviceUrl"}, Required<std::vector<QuillonMacroSlot>>{"macros"}));
  add_command(table, "trigger_rastovel_test_webhook", K::async,
              with_args([](AppState& s, OptText url, OptText amount, OptText currency, OptText label) {
                return reply_of(trigger_rastovel_test_webhook(s, url, amount, currency, label));
              }, Optional<std::string>{"deviceUrl"}, Optional<std::string>{"amount"}, Optional<std::string>{"currency"},
                 Optional<std::string>{"label"}));
  add_command(table, "recorder_list_files", K::async,
              with_args([](AppState& s, OptText url) { return reply_of(recorder_list_files(s, url)); },
                        Optional<std::string>{"deviceUrl"}));
  add_command(table, "recorder_delete_file", K::async,
              with_args([](AppState& s, OptText url, std::string name) { return reply_of(recorder_delete_file(s, url, name)); },
                        Optional<std::string>{"deviceUrl"}, Required<std::string>{"fileName"}));
  // An absent useCloudLlm counts as false, so the minutes are summarised without the cloud chat.
  add_command(table, "recorder_transcribe_and_summarize", K::async,
              with_args([](AppState& s, OptText url, std::string name, std::optional<bool> cloud) {
                return reply_of(recorder_transcribe_and_summarize(s, url, name, cloud.value_or(false)));
              }, Optional<std::string>{"deviceUrl"}, Required<std::string>{"fileName"}, Optional<bool>{"useCloudLlm"}));

  // The clock-recording commands take only a recording name and carry no deviceUrl argument.
  add_command(table, "list_clock_recordings", K::async,
              with_args([](AppState& s) { return reply_of(list_clock_recordings(s)); }));
  add_command(table, "download_and_transcribe_clock_recording", K::async,
              with_args([](AppState& s, std::string name) { return reply_of(download_and_transcribe_clock_recording(s, name)); },
                        Required<std::string>{"name"}));
  add_command(table, "delete_clock_recording", K::async,
              with_args([](AppState& s, std::string name) { return reply_of(delete_clock_recording(s, name)); },
                        Required<std::string>{"name"}));

  // The SD-card, device-control and ASR configuration commands likewise take no deviceUrl.
  add_command(table, "list_recorder_sd_files", K::async,
              with_args([](AppState& s) { return reply_of(list_recorder_sd_files(s)); }));
  add_command(table, "download_recorder_sd_file", K::async,
              with_args([](AppState& s, std::string name) { return reply_of(download_recorder_sd_file(s, name)); },
                        Required<std::string>{"name"}));
  add_command(table, "delete_recorder_sd_file", K::async,
              with_args([](AppState& s, std::string name) { return reply_of(delete_recorder_sd_file(s, name)); },
                        Required<std::string>{"name"}));
  add_command(table, "control_recorder_device", K::async,
              with_args([](AppState& s, std::string action) { return reply_of(control_recorder_device(s, action)); },
                        Required<std::string>{"action"}));
  add_command(table, "get_recorder_asr_config", K::async,
              with_args([](AppState& s) { return reply_of(get_recorder_asr_config(s)); }));
  add_command(table, "save_recorder_asr_config", K::async,
              with_args([](AppState& s, nlohmann::json config) { return reply_of(save_recorder_asr_config(s, config)); },
                        Required<nlohmann::json>{"config"}));

  // All four arguments are required. An empty bookmarksSec list leaves the note without a
  // bookmarks section, and the desktop settings are read through settings_snapshot for the chat
  // target.
  add_command(table, "generate_recording_note", K::async,
              with_args([](AppState& s, std::string filename, std::string transcript, std::vector<std::uint32_t> bookmarks,
                           std::string template_name) {
                return reply_of(generate_recording_note(settings_snapshot(s), filename, transcript, bookmarks, template_name));
              }, Required<std::string>{"filename"}, Required<std::string>{"transcript"},
                 Required<std::vector<std::uint32_t>>{"bookmarksSec"}, Required<std::string>{"template"}));
  // Replies with the configuration as loaded, so the export folder is not expanded.
  add_command(table, "get_recorder_pipeline_config", K::sync,
              with_args([](AppState&) -> CommandReply { return json_record::to_json(load_recorder_pipeline_config()); }));
  add_command(table, "save_recorder_pipeline_config", K::sync,
              with_args(save_pipeline_config_cmd, Required<nlohmann::json>{"config"}));
  // Runs sync and scans the export folder on the calling path; a missing folder gives an empty
  // list.
  add_command(table, "list_local_recording_notes", K::sync,
              with_args([](AppState&) -> CommandReply { return list_local_recording_notes(); }));
  // On success, replies with the written file's path as a JSON string.
  add_command(table, "export_mindmap_svg_file", K::sync,
              with_args([](AppState&, std::string filename, std::string svg) -> CommandReply {
                auto path = export_mindmap_svg_file(filename, svg);
                if (!path) return fail(path.error());
                return OJson(*path);
              }, Required<std::string>{"filename"}, Required<std::string>{"svgContent"}));
}

}  // namespace kh

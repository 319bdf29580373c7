/*
 * Locates and stores the note pipeline's settings. The configuration folder and the default export
 * folder come from environment variables checked in a fixed order. load_recorder_pipeline_config
 * reads the JSON file through the json_record layout and returns the defaults on any problem.
 * save_recorder_pipeline_config normalises a configuration and writes it atomically, and
 * notes_export_dir expands the loaded folder.
 */
#include "recorder/notes_folder.h"

#include <cstdlib>

#include "core/paths.h"
#include "core/text.h"

namespace kh {
namespace {

// An unset variable gives nullopt, but a set, empty one comes back as an empty string.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Treats a set but empty variable the same as an unset one.
std::optional<std::string> non_empty_env(const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

// Built once on first call and shared by every later call. It maps the three members to their JSON
// names, and a default instance starts each read.
const json_record::RecordLayout<RecorderPipelineConfig>& RecorderPipelineConfig::record_layout() {
  using R = RecorderPipelineConfig;
  static const json_record::RecordLayout<R> layout{
      "RecorderPipelineConfig",
      {json_record::field("export_dir", &R::export_dir), json_record::field("webhook_url", &R::webhook_url),
       json_record::field("webhook_token", &R::webhook_token)},
      [] { return R{}; }};
  return layout;
}

std::filesystem::path recorder_config_dir() {
  if (auto appdata = env("APPDATA")) return std::filesystem::path(*appdata) / "Kalvory";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".kalvory";
  return temp_dir() / "kalvory";
}

std::filesystem::path recorder_pipeline_config_path() { return recorder_config_dir() / "recorder_pipeline.json"; }

std::filesystem::path default_notes_export_dir() {
  // Only an absolute XDG_DOCUMENTS_DIR is believed; a relative one would land wherever we run.
  if (auto docs = non_empty_env("XDG_DOCUMENTS_DIR"); docs && std::filesystem::path(*docs).is_absolute())
    return std::filesystem::path(*docs) / "Kalvory-Notes";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / "Documents" / "Kalvory-Notes";
  if (auto profile = env("USERPROFILE")) return std::filesystem::path(*profile) / "Documents" / "Kalvory-Notes";
  return recorder_config_dir() / "notes";
}

std::string expand_export_dir(std::string_view text) {
  std::string trimmed = trim(text);
  // For example, " ~/notes " becomes HOME/notes. "~" alone, "~user/x", and "~/x" with HOME unset
  // all come back only trimmed.
  if (trimmed.size() > 1 && starts_with(trimmed, "~/")) {
    if (auto home = env("HOME")) return path_text(std::filesystem::path(*home) / trimmed.substr(2));
  }
  return trimmed;
}

RecorderPipelineConfig load_recorder_pipeline_config() {
  // The defaults hold the default export folder and empty webhook members, so a missing or invalid
  // file also turns the webhook off.
  RecorderPipelineConfig defaults{path_text(default_notes_export_dir()), "", ""};
  auto text = read_file(recorder_pipeline_config_path());
  if (!text) return defaults;
  auto parsed = json_record::parse_json_text(*text);
  if (!parsed) return defaults;
  const auto& value = parsed->value;
  // All three members are required in the object form, and the array form holds exactly three.
  if (value.is_object()) {
    for (const char* key : {"export_dir", "webhook_url", "webhook_token"})
      if (!value.contains(key)) return defaults;
  } else if (!value.is_array() || value.size() != 3) {
    return defaults;
  }
  json_record::ReadCtx ctx;
  // Hands the codec the duplicate keys the parser found.
  ctx.duplicates = &parsed->duplicates;
  auto config = json_record::Codec<RecorderPipelineConfig>::read(value, ctx);
  if (!config) return defaults;
  if (trim(config->export_dir).empty()) config->export_dir = defaults.export_dir;
  return std::move(*config);
}

std::filesystem::path notes_export_dir() {
  return std::filesystem::path(expand_export_dir(load_recorder_pipeline_config().export_dir));
}

Result<RecorderPipelineConfig> save_recorder_pipeline_config(RecorderPipelineConfig config) {
  // The default is filled in before expansion, and the expanded folder is what gets stored and
  // returned. So "~/x" is saved as a path under HOME when HOME is set.
  if (trim(config.export_dir).empty()) config.export_dir = path_text(default_notes_export_dir());
  config.export_dir = expand_export_dir(config.export_dir);
  config.webhook_url = trim(config.webhook_url);
  config.webhook_token = trim(config.webhook_token);
  // The configuration folder is created first so the file's parent exists before the write.
  if (auto made = create_dir_all(recorder_config_dir()); !made) return fail("Failed creating config dir: " + made.error());
  std::string text = json_record::dump_pretty(json_record::to_json(config));
  // The file holds the webhook token: private, and replaced whole so a crash never leaves half.
  if (auto written = write_file_atomic(recorder_pipeline_config_path(), text, true); !written)
    return fail("Failed saving pipeline config: " + written.error());
  return config;
}

}  // namespace kh

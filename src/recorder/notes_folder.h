#pragma once
// Where recording notes go: the note pipeline's settings file ("recorder_pipeline.json": export
// folder and note-ready webhook), the default export folder, and how a typed export folder becomes
// a path. Every reader loads the file afresh, so a save applies to the next note at once.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/paths.h"
#include "core/json_record.h"
#include "core/result.h"

namespace kh {

struct RecorderPipelineConfig {
  std::string export_dir;
  std::string webhook_url;
  std::string webhook_token;

  static const json_record::RecordLayout<RecorderPipelineConfig>& record_layout();
};

// APPDATA/Kalvory when APPDATA is set, else HOME/.kalvory, else the temporary folder's "kalvory".
std::filesystem::path recorder_config_dir();
std::filesystem::path recorder_pipeline_config_path();
// "Kalvory-Notes" in the Documents folder (XDG_DOCUMENTS_DIR, else HOME/Documents), else "notes"
// in the configuration folder.
std::filesystem::path default_notes_export_dir();

// "~/x" becomes HOME/x (when HOME is set); anything else is only trimmed.
std::string expand_export_dir(std::string_view text);

// The stored configuration, or the defaults when the file is missing or invalid. A blank export
// folder becomes the default one. Never writes; never expands "~/".
RecorderPipelineConfig load_recorder_pipeline_config();
// The export folder the notes go to now: the loaded export folder, expanded.
std::filesystem::path notes_export_dir();

// Stores a configuration (export folder defaulted and expanded, webhook members trimmed) in a
// private file; answers what was stored. Errors "Failed creating config dir: {}", "Failed saving
// pipeline config: {}".
Result<RecorderPipelineConfig> save_recorder_pipeline_config(RecorderPipelineConfig config);

}  // namespace kh
